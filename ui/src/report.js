// The report form: a complaint from the menu or a status report from the island, sent with the
// facts about this device and the end of the service log.
'use strict';

const TOPICS = [
  ['no_connect', 'rep_topic_no_connect'], ['slow', 'rep_topic_slow'], ['sites', 'rep_topic_sites'],
  ['drops', 'rep_topic_drops'], ['app', 'rep_topic_app'], ['other', 'rep_topic_other'],
];
const LOG_LIMIT = 200000; // UTF-16 code units of the service log sent with a report

let rep = newReport(true);

function newReport(complaint) {
  return {
    complaint, topics: [], message: '', contact: '', showFacts: false,
    busy: false, error: null, sent: null, facts: [],
  };
}

// A contact we can answer: an address with "@", or a Telegram short link.
function validContact(contact) {
  const c = String(contact).trim();
  if (c.includes('@') && c.length >= 3) return true;
  return c.startsWith('t.me/') || c.startsWith('https://t.me/');
}

function repOk() {
  const blank = !rep.contact.trim();
  if (rep.complaint) return validContact(rep.contact) && (rep.topics.length > 0 || !!rep.message.trim());
  return blank || validContact(rep.contact);
}

function vpnText(state) {
  if (state === 'up') return T('state_connected');
  if (state === 'connecting') return T('fact_connecting');
  if (state === 'direct') return T('win_direct');
  return T('state_disconnected');
}

function timeZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  } catch (e) {
    return '';
  }
}

function buildFacts(model, osVersion, coreStatus) {
  return [
    { id: 'device', label: 'fact_device', value: model },
    // The id is the report's field name on the account server; only the label speaks of Linux.
    { id: 'windows', label: 'fact_system', value: osVersion },
    { id: 'app', label: 'fact_app', value: typeof snap.version === 'string' ? snap.version : '' },
    { id: 'network', label: 'fact_network', value: navigator.onLine ? 'online' : T('fact_no_network') },
    { id: 'tz', label: 'fact_tz', value: timeZone() },
    { id: 'vpn', label: 'fact_vpn', value: vpnText(snap.state) },
    { id: 'ru_direct', label: 'fact_ru_direct', value: snap.ru_direct ? T('on') : T('off') },
    { id: 'core', label: 'fact_core', value: coreStatus || '—' },
  ];
}

async function textOf(command) {
  try {
    const t = await invoke(command);
    return typeof t === 'string' ? t : '';
  } catch (e) {
    return '';
  }
}

async function reportShow(complaint) {
  rep = newReport(!!complaint);
  rep.contact = signedIn() ? snap.email : '';
  rep.facts = buildFacts('', '', '');
  menuOpen = false;
  go('report');
  const form = rep;
  const [model, os, core] = await Promise.all(
    [textOf('device_model'), textOf('os_version'), textOf('core_status')]);
  if (form !== rep) return;
  rep.facts = buildFacts(model, os, core);
  if (topPage() === 'report') render();
}

function warningLine() {
  if (rep.error) return { text: rep.error, cls: 'red' };
  if (rep.complaint && rep.contact.trim() && !validContact(rep.contact)) return { text: T('rep_contact_needed'), cls: 'orange' };
  return { text: '', cls: '' };
}

// Typing changes only the send pill and the warning line, so the caret stays where it is.
function updateReportControls() {
  const send = document.querySelector('#root .rep-send');
  if (send) send.disabled = rep.busy || !repOk();
  const warn = document.querySelector('#root .rep-warn');
  if (warn) {
    const w = warningLine();
    warn.textContent = w.text;
    warn.className = 'warn-line rep-warn ' + w.cls;
  }
}

async function reportSend() {
  if (rep.busy || !repOk()) return;
  if (!snap.registered) {
    rep.error = T('err_register');
    updateReportControls();
    return;
  }
  const form = rep;
  form.busy = true;
  form.error = null;
  render();
  const meta = {};
  for (const f of form.facts) meta[f.id] = f.value;
  meta.lang = navigator.language || '';
  meta.at = String(Date.now());
  let log = await textOf('core_log');
  if (log.length > LOG_LIMIT) log = log.slice(log.length - LOG_LIMIT);
  const body = {
    kind: form.complaint ? 'complaint' : 'status',
    tags: form.topics.slice(),
    message: form.message.trim() || null,
    contact: form.contact.trim() || null,
    meta,
    log,
  };
  try {
    const r = await apiCall('POST', '/v1/reports', body);
    if (!ok2xx(r.code)) throw r.code === 429 ? T('err_reports_many') : r.code < 500 ? T('err_contact_check') : T('err_server');
    const number = r.body !== null && typeof r.body === 'object' ? r.body.number : undefined;
    form.sent = number === undefined || number === null ? '' : String(number);
  } catch (e) {
    form.error = String(e);
  }
  form.busy = false;
  render();
}

function toggleTopic(id) {
  const i = rep.topics.indexOf(id);
  if (i >= 0) rep.topics.splice(i, 1);
  else rep.topics.push(id);
  render();
}

function cut(text, n) {
  const chars = Array.from(String(text));
  return chars.length > n ? chars.slice(0, n - 1).join('') + '…' : chars.join('');
}

function reportTitle() {
  return rep.complaint ? T('menu_complaint') : T('rep_title_status');
}

function sentView() {
  const contact = rep.contact.trim();
  return h('div.page-inner.report.sent',
    pageBar(reportTitle()),
    h('div.flex'),
    h('div.sent-mark', icon('ic_check', '#000')),
    h('div.sent-title', T('rep_sent')),
    h('div.sent-text', contact ? T('rep_thanks_contact', contact) : T('rep_thanks')),
    h('div.field-label.centered', T('rep_number')),
    h('div.rep-number.selectable', rep.sent),
    h('div.flex'),
    pill(T('done'), back, { kind: 'primary', fill: true, cls: 'tall' }));
}

function reportScreen() {
  if (rep.sent !== null) return sentView();
  const w = warningLine();
  return h('div.page-inner.report',
    pageBar(reportTitle()),
    h('div.report-scroll', { 'data-scroll': 'report' },
      h('div.intro', rep.complaint ? T('rep_intro_complaint') : T('rep_intro_status')),
      h('div.field-label', T('rep_what')),
      h('div.chips', TOPICS.map(([id, key]) =>
        h('button.topic' + (rep.topics.includes(id) ? '.on' : ''), { type: 'button', onclick: () => toggleTopic(id) }, T(key)))),
      h('textarea.rep-message', {
        placeholder: T('rep_example'), value: rep.message, 'data-keep': 'message',
        oninput: (e) => { rep.message = e.target.value; updateReportControls(); },
      }),
      h('div.field-label', rep.complaint ? T('rep_contact') : T('rep_contact_optional')),
      h('input.rep-contact', {
        type: 'text', placeholder: T('rep_contact_hint'), value: rep.contact, spellcheck: 'false',
        autocomplete: 'off', autocapitalize: 'off', 'data-keep': 'contact',
        oninput: (e) => { rep.contact = e.target.value; updateReportControls(); },
      }),
      h('button.attached', { type: 'button', onclick: () => { rep.showFacts = !rep.showFacts; render(); } },
        h('span', T('rep_attached')), icon('ic_chevron', null, 'chev' + (rep.showFacts ? '.up' : '.down'))),
      rep.showFacts ? h('div.facts',
        rep.facts.map((f) => h('div.fact', h('span.fact-l', T(f.label)), h('span.fact-dots'), h('span.fact-v', cut(f.value, 28)))),
        h('div.fact', h('span.fact-l', T('rep_log')), h('span.fact-dots'), h('span.fact-v', T('rep_log_value')))) : null,
      h('div.note', T('rep_privacy'))),
    h('div.warn-line.rep-warn' + (w.cls ? '.' + w.cls : ''), w.text),
    pill(rep.busy ? T('sending').toLowerCase() : T('send'), reportSend,
      { kind: 'primary', icon: rep.busy ? null : 'ic_telegram', fill: true, disabled: rep.busy || !repOk(), cls: 'tall rep-send' }));
}

// Orlune front-end: text lookup, element helpers, the page model, the power button, the main
// screen with its status island, the menu and its pages, the update check, the tray panel,
// rendering and start-up. The pages load strings.js, qrcode.js, signin.js, devices.js and
// report.js first; only this file runs code at load.
'use strict';

// ---------------------------------------------------------------------------------------------
// Build settings: support contacts and legal documents. build.mjs fills this line in from its
// --settings file; an empty value means "not available yet" and the pages show "soon" instead.
const SETTINGS = {"channel":"","docs_site":"","email":"","privacy":"","telegram":"","terms":""};
const CONTACTS = { email: SETTINGS.email, telegram: SETTINGS.telegram, channel: SETTINGS.channel };

// ---------------------------------------------------------------------------------------------
// The bridge. The native shell injects one object before any script runs:
//   window.__ORLUNE__ = { core: { invoke(command, args) -> Promise }, event: { listen(name, handler) } }
// invoke resolves with the command's JSON result and rejects with a plain text; listen calls the
// handler with { payload } for every event of that name. Nothing else reaches the native side.
function invoke(command, args) {
  const bridge = window.__ORLUNE__;
  if (!bridge || !bridge.core || typeof bridge.core.invoke !== 'function') {
    return Promise.reject('no bridge');
  }
  try {
    return Promise.resolve(bridge.core.invoke(command, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

function listen(event, handler) {
  const bridge = window.__ORLUNE__;
  if (bridge && bridge.event && typeof bridge.event.listen === 'function') {
    return bridge.event.listen(event, handler);
  }
  return undefined;
}

// ---------------------------------------------------------------------------------------------
// Page state.
const VIEW = document.body && document.body.dataset.view === 'panel' ? 'panel' : 'main';
let LANG = String((typeof navigator !== 'undefined' && navigator.language) || '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
let snap = { registered: false, config: null, state: 'disconnected', since: null };

const PRESS_GAP_MS = 2000;
const NO_CANCEL_MS = 3000;
let busy = false;        // a power press is in flight
let pending = null;      // null, "connecting" or "disconnecting"
let lastPress = null;    // Unix ms of the last accepted press
let connectAt = null;    // Unix ms of the last accepted connect press

let islandOpen = false;
let islandShown = null;  // { key, title } the chip showed last

let menuOpen = false;
let route = [];          // page stack; empty on the main screen
let sheet = null;        // null, "legal", "write" or "add"
let confirmBox = null;   // null or { title, text, label, action, color }

const COLORS = { green: '#32e17b', orange: '#ff9f0a', red: '#ff453a', yellow: '#ffd60a', ter: '#56565c' };
const DEVICE_LIMIT = 7;

function topPage() {
  return route.length ? route[route.length - 1] : null;
}

function signedIn() {
  return typeof snap.email === 'string' && snap.email !== '';
}

// ---------------------------------------------------------------------------------------------
// Text lookup.
function hasOwn(obj, key) {
  return obj !== null && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key);
}

// The text of a key in LANG, else in English, else the key itself, with its placeholders filled:
// %N$s and %N$d take argument N, %N$0Wd takes it zero-filled to W characters, and a bare %s or %d
// takes the first argument. One pass over the template, so text that came in as an argument
// (an address, a device name) is never itself read for placeholders.
function T(key, ...args) {
  const table = hasOwn(STR, LANG) && hasOwn(STR[LANG], key) ? STR[LANG] : STR.en;
  let value = hasOwn(table, key) ? table[key] : key;
  if (value !== null && typeof value === 'object') value = hasOwn(value, 'other') ? value.other : key;
  const text = String(value);
  if (!args.length) return text;
  return text.replace(/%(\d+)\$(0(\d+))?([sd])|%([sd])/g, (whole, pos, zero, width, _type, bare) => {
    if (bare) return String(args[0]);
    const index = Number(pos) - 1;
    if (index < 0 || index >= args.length) return whole;
    const arg = String(args[index]);
    return zero ? arg.padStart(Number(width), '0') : arg;
  });
}

// The CLDR cardinal category: Russian one/few/many, every other language one/other.
function pluralCategory(lang, n) {
  const abs = Math.abs(Math.trunc(Number(n)));
  if (lang === 'ru') {
    const d = abs % 10;
    const dd = abs % 100;
    if (d === 1 && dd !== 11) return 'one';
    if (d >= 2 && d <= 4 && (dd < 12 || dd > 14)) return 'few';
    return 'many';
  }
  return abs === 1 && Number(n) === Math.trunc(Number(n)) ? 'one' : 'other';
}

function P(key, n) {
  const entry = hasOwn(STR, LANG) && hasOwn(STR[LANG], key) ? STR[LANG][key]
    : hasOwn(STR.en, key) ? STR.en[key] : key;
  let form = entry;
  if (entry !== null && typeof entry === 'object') {
    const cat = pluralCategory(LANG, n);
    form = hasOwn(entry, cat) ? entry[cat] : entry.other;
  }
  return String(form).replace('%d', () => String(n));
}

// ---------------------------------------------------------------------------------------------
// Element helpers. Texts always become text nodes, so page and server texts are never markup.
function isAttrs(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Node);
}

function setAttr(el, name, value) {
  if (value === null || value === undefined || value === false) return;
  if (name.startsWith('on') && typeof value === 'function') {
    el.addEventListener(name.slice(2).toLowerCase(), value);
  } else if (name === 'style') {
    for (const [prop, v] of Object.entries(value)) {
      if (v === null || v === undefined || v === false) continue;
      if (prop.includes('-')) el.style.setProperty(prop, String(v));
      else el.style[prop] = String(v);
    }
  } else if (name === 'class') {
    el.classList.add(...String(value).split(/\s+/).filter(Boolean));
  } else if (name === 'value') {
    el.value = String(value);
  } else if (value === true) {
    el.setAttribute(name, '');
  } else {
    el.setAttribute(name, String(value));
  }
}

function appendKids(el, kids) {
  for (const kid of kids) {
    if (kid === null || kid === undefined || kid === false || kid === true) continue;
    if (Array.isArray(kid)) appendKids(el, kid);
    else if (kid instanceof Node) el.appendChild(kid);
    else el.appendChild(document.createTextNode(String(kid)));
  }
}

// h("div.card.row", {attributes}, children...)
function h(spec, ...rest) {
  const [tag, ...classes] = spec.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  if (rest.length && isAttrs(rest[0])) {
    for (const [name, value] of Object.entries(rest.shift())) setAttr(el, name, value);
  }
  appendKids(el, rest);
  return el;
}

function icon(name, color, cls) {
  const url = 'url("icons/' + name + '.svg")';
  return h('i.ic' + (cls ? '.' + cls : ''), {
    'aria-hidden': 'true',
    'data-icon': name,
    style: { '-webkit-mask-image': url, 'mask-image': url, color: color || null },
  });
}

// options: kind ("outline", "primary", "state"), color, icon, fill, disabled, cls
function pill(text, action, options) {
  const o = options || {};
  const kind = o.kind || 'outline';
  return h('button.pill.' + kind + (o.fill ? '.fill' : ''), {
    type: 'button',
    class: o.cls || null,
    disabled: !!o.disabled,
    // Always wired: some pills are enabled later without a render (typing in the report form).
    onclick: action,
    style: o.color ? { '--pc': o.color } : null,
  }, o.icon ? icon(o.icon) : null, h('span.pill-text', text));
}

// options: tint (icon colour), right (element in place of the chevron)
function row(ic, title, subtitle, action, options) {
  const o = options || {};
  return h('button.row', { type: 'button', onclick: action },
    h('span.tile', { style: o.tint ? { color: o.tint } : null }, icon(ic)),
    h('span.row-text', h('span.row-title', title), subtitle ? h('span.row-sub', subtitle) : null),
    o.right !== undefined ? o.right : icon('ic_chevron', null, 'chev'));
}

function pageBar(title, backAction) {
  return h('div.pagebar',
    h('button.iconbtn', { type: 'button', 'aria-label': T('back'), onclick: backAction || back }, icon('ic_back')),
    h('div.pagebar-title', title));
}

function sectionLabel(text) {
  return h('div.section-label', text);
}

function switchView(on) {
  return h('span.switch' + (on ? '.on' : ''), { role: 'switch', 'aria-checked': on ? 'true' : 'false' }, h('span.knob'));
}

function badge(text) {
  return h('span.badge', text);
}

function go(name) {
  route.push(name);
  render();
}

function back() {
  route.pop();
  render();
}

async function refreshSnap() {
  const s = await invoke('snapshot');
  if (s && typeof s === 'object') {
    snap = s;
    if (typeof s.lang === 'string' && s.lang) LANG = s.lang;
  }
}

// open: a link through the native side, or the "soon" toast when it is not set.
function openLink(url) {
  if (!url) {
    toast(T('sup_soon_toast'));
    return;
  }
  invoke('open_url', { url }).catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// Local storage lists ("seen_messages", "island_opened"): JSON arrays of texts.
function readList(name) {
  try {
    const v = JSON.parse(localStorage.getItem(name) || '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch (e) {
    return [];
  }
}

function writeList(name, list) {
  try {
    localStorage.setItem(name, JSON.stringify(list));
  } catch (e) {
    // storage full or off: the page still works, it only forgets
  }
}

// ---------------------------------------------------------------------------------------------
// Toasts: one element per view; a newer toast replaces the text and restarts the 3 s timer, and
// a visible toast is carried over by re-renders.
const toastState = { text: '', shown: false, timer: null };

function toast(text) {
  toastState.text = String(text);
  toastState.shown = true;
  clearTimeout(toastState.timer);
  toastState.timer = setTimeout(() => {
    toastState.shown = false;
    const el = document.querySelector('#root .toast');
    if (el) el.classList.remove('show');
  }, 3000);
  const el = document.querySelector('#root .toast');
  if (el) {
    el.textContent = toastState.text;
    el.classList.add('show');
  }
}

function toastView() {
  return h('div.toast' + (toastState.shown ? '.show' : ''), { role: 'status', 'aria-live': 'polite' }, toastState.text);
}

// ---------------------------------------------------------------------------------------------
// The confirm box.
function ask(title, text, label, action, color) {
  confirmBox = { title, text, label, action, color: color || COLORS.red };
  render();
}

function confirmView() {
  const box = confirmBox;
  const close = () => {
    confirmBox = null;
    render();
  };
  return h('div.overlay.confirm', { onclick: (e) => { if (e.target === e.currentTarget) close(); } },
    h('div.sheet',
      h('div.sheet-title', box.title),
      h('div.sheet-text', box.text),
      h('div.sheet-actions',
        pill(T('cancel'), close, { fill: true }),
        pill(box.label, () => { close(); box.action(); }, { kind: 'state', color: box.color, fill: true }))));
}

// ---------------------------------------------------------------------------------------------
// Connection state and the power press.
function stateClass() {
  if (pending === 'connecting') return 'connecting';
  if (pending === 'disconnecting') return '';
  if (snap.state === 'up') return 'up';
  if (snap.state === 'connecting' || snap.state === 'direct') return 'connecting';
  return '';
}

function stateText() {
  if (pending === 'connecting') return T('state_connecting');
  if (pending === 'disconnecting') return T('win_disconnecting');
  switch (snap.state) {
    case 'up': return T('state_connected');
    case 'connecting': return T('state_connecting');
    case 'direct': return T('win_direct');
    default: return T('state_disconnected');
  }
}

async function doPower() {
  const now = Date.now();
  if (busy || (lastPress !== null && now - lastPress < PRESS_GAP_MS)) return;
  // A cancel in the first seconds of a connect is taken for a press that looked lost.
  if (snap.state === 'connecting' && connectAt !== null && now - connectAt < NO_CANCEL_MS) return;
  lastPress = now;
  const s = snap.state;
  pending = s === 'up' || s === 'connecting' || s === 'direct' ? 'disconnecting' : 'connecting';
  if (pending === 'connecting') connectAt = now;
  busy = true;
  render();
  try {
    await invoke('power');
  } catch (e) {
    toast(String(e));
  }
  try {
    await refreshSnap();
  } catch (e) {
    // the next "state" event brings the state
  }
  busy = false;
  pending = null;
  render();
}

function powerButton() {
  return h('button.power', { type: 'button', disabled: busy, onclick: doPower, 'aria-label': snap.state === 'disconnected' ? T('win_connect') : T('win_disconnect') },
    h('span.halo'),
    h('span.disc', icon('ic_power', null, 'power-ic')));
}

// ---------------------------------------------------------------------------------------------
// The connection timer: seven-segment digits over the unlit "88:88:88".
function elapsedSeconds(now) {
  if (snap.state !== 'up' || snap.since === null || snap.since === undefined) return 0;
  return Math.max(0, Math.floor(((now === undefined ? Date.now() : now) - Number(snap.since)) / 1000)) || 0;
}

function fmtClock(seconds) {
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor(seconds / 60) % 60;
  const secs = seconds % 60;
  return [hours, minutes, secs].map((v) => String(v).padStart(2, '0')).join(':');
}

function unlit(text) {
  return text.replace(/\d/g, '8');
}

function timer() {
  const text = fmtClock(elapsedSeconds());
  return h('div.timer' + (snap.state === 'up' ? '.live' : ''),
    h('span.timer-ghost', { 'aria-hidden': 'true' }, unlit(text)),
    h('span.timer-digits', text));
}

function tickTimers() {
  const text = fmtClock(elapsedSeconds());
  document.querySelectorAll('#root .timer-digits').forEach((el) => {
    if (el.textContent === text) return;
    el.textContent = text;
    if (el.previousSibling) el.previousSibling.textContent = unlit(text);
  });
}

// ---------------------------------------------------------------------------------------------
// The status island.
const ISLAND_ICONS = {
  outage: 'ic_triangle_alert', slow: 'ic_activity', maintenance: 'ic_wrench',
  whitelist: 'ic_lock', info: 'ic_info', ok: 'ic_check_circle',
};

function textOr(v, fallback) {
  return typeof v === 'string' ? v : fallback;
}

function messageId(m) {
  if (typeof m.id === 'string' && m.id) return m.id;
  if (typeof m.id === 'number' && Number.isFinite(m.id)) return String(m.id);
  return null;
}

// What the island shows, computed from the configuration each time.
function island() {
  const cfg = snap.config !== null && typeof snap.config === 'object' ? snap.config : null;
  const m = cfg && cfg.message !== null && typeof cfg.message === 'object' ? cfg.message : null;
  const id = m ? messageId(m) : null;
  if (id !== null && !readList('seen_messages').includes(id)) {
    const kind = textOr(m.kind, '');
    return {
      message: true, id, kind: kind || 'gift',
      level: kind === 'gift' ? 'gift' : kind === 'warning' ? 'down' : 'ok',
      icon: kind === 'warning' ? 'outage' : kind === 'info' ? 'info' : '',
      title: textOr(m.title, ''), body: textOr(m.body, ''), actions: [], key: id,
    };
  }
  const st = cfg && cfg.status !== null && typeof cfg.status === 'object' ? cfg.status : null;
  if (!st) {
    const title = T('st_all_ok');
    return { message: false, level: 'ok', icon: '', title, body: '', actions: [], key: ['ok', '', title].join('|') };
  }
  const level = textOr(st.level, '') || 'ok';
  const ic = textOr(st.icon, '');
  const body = textOr(st.body, '');
  const actions = Array.isArray(st.actions)
    ? st.actions.filter((a) => a && typeof a.kind === 'string' && a.kind).map((a) => a.kind) : [];
  const plain = level === 'ok' && !ic && !body && !actions.length;
  const title = textOr(st.title, '') && !plain ? st.title : T('st_all_ok');
  return { message: false, level, icon: ic, title, body, actions, key: [level, ic, title].join('|') };
}

function isNews(isl) {
  return isl.level !== 'ok' || isl.message || !!isl.icon;
}

function statusColor(level) {
  if (level === 'down') return COLORS.red;
  if (level === 'degraded') return COLORS.yellow;
  return COLORS.green;
}

function islandGlyph(isl, color) {
  if (isl.level === 'gift') return icon('ic_gem', color);
  if (ISLAND_ICONS[isl.icon]) return icon(ISLAND_ICONS[isl.icon], color);
  return h('i.dot' + (isl.level !== 'ok' ? '.pulse' : ''), { style: { background: color } });
}

// The typewriter: the chip's old title erases itself letter by letter (22 ms) and the new one
// types itself in (38 ms), each step followed by a block caret until the title is complete.
let typing = null; // { shown, current, timer }

function stopTypewriter() {
  if (typing) clearTimeout(typing.timer);
  typing = null;
}

function typeTitle(from, to) {
  stopTypewriter();
  const state = { shown: from, current: from, timer: null };
  typing = state;
  let rest = Array.from(from);
  const target = Array.from(to);
  let n = 0;
  const paint = () => {
    const el = document.querySelector('#root .chip-title');
    if (el) el.textContent = state.shown;
  };
  const type = () => {
    n += 1;
    const part = target.slice(0, n).join('');
    state.current = part;
    if (n >= target.length) {
      typing = null;
      state.shown = to;
      paint();
      return;
    }
    state.shown = part + '▌';
    paint();
    state.timer = setTimeout(type, 38);
  };
  const erase = () => {
    rest = rest.slice(0, -1);
    state.current = rest.join('');
    state.shown = state.current + '▌';
    paint();
    state.timer = rest.length ? setTimeout(erase, 22) : setTimeout(type, 38);
  };
  state.timer = rest.length ? setTimeout(erase, 22) : setTimeout(type, 38);
}

function noteIslandTitle(isl) {
  if (islandShown === null) {
    islandShown = { key: isl.key, title: isl.title };
    return;
  }
  if (islandShown.key === isl.key) return;
  const from = typing ? typing.current : islandShown.title;
  islandShown = { key: isl.key, title: isl.title };
  if (islandOpen) stopTypewriter();
  else typeTitle(from, isl.title);
}

function toggleIsland() {
  const isl = island();
  if (!islandOpen && isNews(isl)) {
    const opened = readList('island_opened').filter((k) => k !== isl.key).slice(-29);
    opened.push(isl.key);
    writeList('island_opened', opened);
  }
  islandOpen = !islandOpen;
  render();
}

function closeIsland() {
  islandOpen = false;
  render();
}

function ackMessage(id) {
  const seen = readList('seen_messages').filter((x) => x !== id);
  seen.push(id);
  writeList('seen_messages', seen.slice(-50));
  // The id is the server's text; encoded, it can only name one path segment.
  invoke('api', { method: 'POST', path: '/v1/messages/' + encodeURIComponent(id) + '/seen' }).catch(() => {});
  closeIsland();
}

function chip(isl, nudge) {
  const color = statusColor(isl.level);
  return h('button.chip' + (nudge ? '.nudge' : ''), {
    type: 'button', onclick: toggleIsland, style: { '--sc': color }, 'aria-expanded': islandOpen ? 'true' : 'false',
  }, islandGlyph(isl, color), h('span.chip-title', typing ? typing.shown : isl.title));
}

function islandView(isl) {
  noteIslandTitle(isl);
  const nudge = !islandOpen && isNews(isl) && !readList('island_opened').includes(isl.key);
  if (!islandOpen) return h('div.island-slot', chip(isl, nudge));
  const color = statusColor(isl.level);
  return [
    h('div.veil', { onclick: closeIsland }),
    h('div.island-slot.open',
      h('div.island', { style: { '--sc': color } },
        h('i.corner.tl'), h('i.corner.tr'), h('i.corner.bl'), h('i.corner.br'),
        chip(isl, false),
        islandBody(isl))),
  ];
}

function islandHead(left, right, color) {
  return h('div.island-head', h('span.island-head-l', left), h('span.island-head-r', { style: { color } }, right));
}

function islandBody(isl) {
  const color = statusColor(isl.level);
  if (isl.message) {
    const right = isl.kind === 'gift' ? T('st_gift') : isl.kind === 'warning' ? T('st_warning') : T('st_from_support');
    return h('div.island-body',
      islandHead(T('st_message'), right, color),
      h('div.island-text.selectable', isl.body),
      h('div.island-actions',
        pill(isl.kind === 'gift' ? T('thanks') : T('got_it'), () => ackMessage(isl.id), { kind: 'primary', fill: true })));
  }
  const right = isl.icon === 'whitelist' ? T('st_whitelist')
    : isl.icon === 'maintenance' ? T('st_maintenance')
      : isl.level === 'down' ? T('st_down') : isl.level === 'degraded' ? T('st_degraded') : T('st_ok');
  const text = isl.body || (isl.level === 'down' ? T('st_down_text') : isl.level === 'degraded' ? T('st_degraded_text') : T('st_ok_text'));
  const whitelist = isl.icon === 'whitelist';
  const actionPills = isl.actions.filter((k) => k !== 'close').map((kind) => {
    if (kind === 'refresh') {
      return pill(T('st_act_refresh'), async () => {
        closeIsland();
        try { await invoke('refresh'); } catch (e) { /* the next refresh tries again */ }
        try { await refreshSnap(); } catch (e) { /* kept as it was */ }
        render();
      }, { kind: 'state', color });
    }
    if (kind === 'support') {
      return pill(T('support').toLowerCase(), () => {
        closeIsland();
        openLink(CONTACTS.email ? 'mailto:' + CONTACTS.email : '');
      }, { kind: 'state', color });
    }
    return pill(kind, closeIsland, { kind: 'state', color });
  });
  return h('div.island-body',
    islandHead(T('st_network_status'), right, color),
    h('div.island-text.selectable', text),
    whitelist ? null : [
      h('div.dashed'),
      h('div.island-caption', T('st_if_broken')),
      h('div.island-text', T('st_report_why')),
      ['st_report_b1', 'st_report_b2', 'st_report_b3'].map((k) =>
        h('div.bullet', h('span.bullet-mark', { style: { color } }, '›'), h('span', T(k)))),
      h('div.island-foot', T('st_report_foot')),
    ],
    actionPills.length ? h('div.island-pills', actionPills) : null,
    h('div.island-actions',
      pill(T('got_it'), closeIsland, { kind: 'primary', fill: true }),
      whitelist ? null : pill(T('st_report'), () => { islandOpen = false; reportShow(false); }, { icon: 'ic_telegram', fill: true })));
}

// ---------------------------------------------------------------------------------------------
// The main screen and the tray panel.
function gap(px) {
  return h('div.gap', { style: { height: px + 'px' } });
}

function flex(weight) {
  return h('div.flex', { style: { flexGrow: String(weight) } });
}

function openMenu() {
  menuOpen = true;
  render();
}

function closeMenu() {
  menuOpen = false;
  render();
}

// The backdrop fades in when the screen starts to glow, not on every rebuild while it glows.
let lastGlow = '';

function backdrop(cls) {
  const fade = !!cls && cls !== lastGlow;
  lastGlow = cls;
  return h('div.backdrop' + (fade ? '.fade-in' : ''));
}

function mainScreen() {
  const cls = stateClass();
  return h('div.screen.' + (cls || 'off'),
    backdrop(cls),
    h('div.column',
      h('div.topbar', h('button.iconbtn', { type: 'button', 'aria-label': 'menu', onclick: openMenu }, icon('ic_menu'))),
      flex(0.8),
      timer(),
      gap(28),
      islandView(island()),
      flex(1.3),
      powerButton(),
      gap(24),
      h('div.state-text', stateText()),
      flex(0.7),
      gap(24)));
}

function panelView() {
  const cls = stateClass();
  const isl = island();
  return h('div.panel.' + (cls || 'off'),
    backdrop(cls),
    h('div.panel-bar',
      h('span.wordmark', 'ORLUNE'),
      h('span.panel-status',
        h('i.dot.small', { style: { background: statusColor(isl.level) } }),
        h('span.panel-status-title', isl.title))),
    timer(),
    powerButton(),
    h('div.state-text', stateText()),
    h('div.hair'),
    pill(T('win_open'), () => { invoke('open_window').catch(() => {}); }, { fill: true, cls: 'open-pill' }));
}

function reportPanelHeight() {
  const el = document.querySelector('#root .panel');
  if (el) invoke('panel_height', { height: el.getBoundingClientRect().height }).catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// The menu drawer.
let knownUpdate = null;

function menuScreen() {
  const email = typeof snap.email === 'string' ? snap.email : null;
  const owner = signedIn();
  const sites = Array.isArray(snap.own_sites) ? snap.own_sites : [];
  const docs = SETTINGS.terms || SETTINGS.privacy;
  return h('div.drawer', { 'aria-hidden': menuOpen ? 'false' : 'true' },
    h('div.pagebar.centered',
      h('button.iconbtn', { type: 'button', 'aria-label': T('back'), onclick: closeMenu }, icon('ic_back')),
      h('div.wordmark.big', 'ORLUNE')),
    h('div.card.account',
      h('div.avatar', icon('ic_user')),
      h('div.account-name', email === null ? T('menu_guest') : email),
      owner
        ? h('button.textbtn', { type: 'button', onclick: () => ask(T('menu_sign_out_q'), T('menu_sign_out_text'), T('menu_sign_out_action'), signOut) }, T('menu_sign_out'))
        : [h('div.account-why', T('menu_signin_why')),
          pill(T('sign_in').toUpperCase(), signinOpen, { kind: 'primary', icon: 'ic_mail', fill: true })]),
    knownUpdate ? h('div.card.update-card',
      row('ic_refresh', T('win_update'), T('win_update_sub', knownUpdate.version),
        () => ask(T('win_update_q'), T('win_update_text', knownUpdate.version), T('win_update_action'), installUpdate, COLORS.green),
        { tint: COLORS.green })) : null,
    sectionLabel(T('menu_access')),
    h('div.card',
      row('ic_devices', T('menu_devices'), owner ? T('menu_devices_up_to', DEVICE_LIMIT) : T('menu_devices_need_signin'),
        () => { go('devices'); devLoad(); }),
      row('ic_split', T('menu_ru_direct'), T('menu_ru_direct_sub'), toggleRu,
        { tint: snap.ru_direct ? COLORS.green : null, right: switchView(!!snap.ru_direct) }),
      row('ic_bypass', T('menu_bypass'), sites.length ? T('menu_bypass_own', sites.length) : T('menu_bypass_sub'),
        () => go('direct'))),
    sectionLabel(T('menu_help')),
    h('div.card',
      row('ic_support', T('support'), T('menu_support_sub'), () => go('support')),
      row('ic_faq', T('menu_faq'), null, () => go('faq')),
      row('ic_legal', T('menu_legal'), T('menu_legal_sub'), () => {
        if (!docs) toast(T('toast_docs_soon'));
        else { sheet = 'legal'; render(); }
      })),
    sectionLabel(T('menu_feedback')),
    pill(T('menu_complaint'), () => reportShow(true), { kind: 'state', color: COLORS.red, icon: 'ic_dislike', fill: true }),
    h('div.caption.version', T('menu_version', snap.version || '')),
    h('button.caption-btn', { type: 'button', onclick: () => { menuOpen = false; go('diagnostics'); } }, T('menu_diagnostics')));
}

// ---------------------------------------------------------------------------------------------
// Updates (main view only): 20 s after start, then every 6 hours.
function startUpdateCheck() {
  if (VIEW !== 'main') return;
  setTimeout(() => {
    checkUpdate();
    setInterval(checkUpdate, 6 * 3600 * 1000);
  }, 20000);
}

async function checkUpdate() {
  let result;
  try {
    result = await invoke('check_update');
  } catch (e) {
    return;
  }
  if (!result || typeof result !== 'object' || typeof result.version !== 'string' || !result.version) return;
  if (knownUpdate && knownUpdate.version === result.version) return;
  knownUpdate = result;
  toast(T('win_update_toast'));
  render();
}

async function installUpdate() {
  toast(T('win_update_action') + '…');
  try {
    await invoke('install_update');
  } catch (e) {
    toast(String(e));
  }
}

// ---------------------------------------------------------------------------------------------
// The Russian services switch and the own exceptions.
// Shows the change at once, asks the core for it, then shows what the core holds.
async function changeSetting(patch, command, args) {
  snap = Object.assign({}, snap, patch);
  render();
  try {
    await invoke(command, args);
  } catch (e) {
    toast(String(e));
  }
  try {
    await refreshSnap();
  } catch (e) {
    // keeps the local copy until the next snapshot
  }
  render();
}

async function toggleRu() {
  const on = !snap.ru_direct;
  await changeSetting({ ru_direct: on }, 'set_ru_direct', { on });
}

// Normalises a typed site: scheme, user, port, path, query and fragment go; the host stays,
// lower-cased and without "www.". Returns null for anything that is not a dotted host name.
function siteOf(text) {
  let s = String(text).trim().toLowerCase();
  // Only a leading scheme goes: "://" inside a query ("?next=https://other.example") names
  // another site, which must not take this one's place.
  const scheme = s.indexOf('://');
  if (scheme >= 0 && !/[/?#]/.test(s.slice(0, scheme))) s = s.slice(scheme + 3);
  for (const stop of ['/', '?', '#']) {
    const i = s.indexOf(stop);
    if (i >= 0) s = s.slice(0, i);
  }
  const at = s.lastIndexOf('@');
  if (at >= 0) s = s.slice(at + 1);
  const colon = s.indexOf(':');
  if (colon >= 0) s = s.slice(0, colon);
  s = s.replace(/^\.+/, '').replace(/\.+$/, '');
  if (s.startsWith('www.')) s = s.slice(4);
  if (!s.includes('.') || Array.from(s).length > 253) return null;
  return s.split('.').every((part) => /^[\p{L}\p{N}-]{1,63}$/u.test(part)) ? s : null;
}

const direct = { text: '', bad: false };

async function setOwnSites(list) {
  await changeSetting({ own_sites: list }, 'set_own_sites', { sites: list });
}

function submitSite() {
  if (!direct.text.trim()) return;
  const site = siteOf(direct.text);
  if (!site) {
    direct.bad = true;
    render();
    return;
  }
  const sites = Array.isArray(snap.own_sites) ? snap.own_sites : [];
  direct.text = '';
  direct.bad = false;
  if (!sites.includes(site)) setOwnSites(sites.concat([site]));
  else render();
}

function directScreen() {
  const sites = Array.isArray(snap.own_sites) ? snap.own_sites : [];
  const blank = !direct.text.trim();
  return h('div.page-inner.direct',
    pageBar(T('menu_bypass')),
    h('div.intro', T('apps_intro')),
    sites.length
      ? h('div.card.sites', sites.map((site) => h('div.site',
        h('span.tile', { style: { color: COLORS.green } }, icon('ic_globe')),
        h('span.row-text', h('span.site-name', site), h('span.row-sub', T('apps_and_subdomains'))),
        h('button.iconbtn.small', {
          type: 'button', 'aria-label': T('close'),
          onclick: () => setOwnSites(sites.filter((x) => x !== site)),
        }, icon('ic_close', COLORS.ter)))))
      : h('div.hint', icon('ic_globe', COLORS.ter, 'big'), h('div.hint-text', T('apps_sites_hint'))),
    h('div.flex'),
    direct.bad ? h('div.warn-line.orange', T('apps_bad_site')) : null,
    h('div.entry',
      h('input.site-input' + (direct.bad ? '.bad' : ''), {
        type: 'text', value: direct.text, placeholder: T('apps_site_address'), spellcheck: 'false',
        autocomplete: 'off', autocapitalize: 'off', 'data-keep': 'site',
        oninput: (e) => {
          direct.text = e.target.value;
          direct.bad = false;
          e.target.classList.remove('bad');
          const warn = document.querySelector('#root .direct .warn-line');
          if (warn) warn.remove();
          const add = document.querySelector('#root .add-site');
          if (add) add.disabled = !direct.text.trim();
        },
        onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); submitSite(); } },
      }),
      h('button.add-site', { type: 'button', disabled: blank, 'aria-label': T('add'), onclick: submitSite }, icon('ic_plus'))));
}

// ---------------------------------------------------------------------------------------------
// FAQ.
const FAQ = [
  ['faq_sec_start', [['account', 'faq_q_account', 'faq_a_account'],
    ['permission', 'win_faq_q_permission', 'win_faq_a_permission'],
    ['platforms', 'faq_q_platforms', 'win_faq_a_platforms']]],
  ['faq_sec_devices', [['devices', 'faq_q_devices', 'faq_a_devices'],
    ['add', 'faq_q_add', 'win_faq_a_add']]],
  ['faq_sec_safety', [['sees', 'faq_q_sees', 'faq_a_sees']]],
  ['faq_sec_trouble', [['connect', 'faq_q_connect', 'win_faq_a_connect'],
    ['unavailable', 'faq_q_unavailable', 'faq_a_unavailable'],
    ['whitelist', 'faq_q_whitelist', 'faq_a_whitelist'],
    ['ru', 'faq_q_ru', 'faq_a_ru']]],
];
let faqOpen = null;

function faqScreen() {
  return h('div.page-inner.faq',
    pageBar(T('menu_faq')),
    FAQ.map(([section, items]) => [
      sectionLabel(T(section)),
      h('div.card', items.map(([id, q, a]) => {
        const open = faqOpen === id;
        return h('div.faq-item' + (open ? '.open' : ''),
          h('button.faq-q', {
            type: 'button', 'aria-expanded': open ? 'true' : 'false',
            onclick: () => { faqOpen = open ? null : id; render(); },
          }, h('span', T(q)), icon('ic_chevron', null, 'faq-chev')),
          open ? h('div.faq-a.selectable', id === 'devices' ? T(a, DEVICE_LIMIT) : T(a)) : null);
      })),
    ]),
    h('div.faq-more', T('faq_more')),
    pill(T('faq_write').toUpperCase(), () => { sheet = 'write'; render(); }, { icon: 'ic_support', fill: true, cls: 'tall' }));
}

// ---------------------------------------------------------------------------------------------
// Support page and the contacts and legal sheets.
function tgHandle(url) {
  const parts = String(url).replace(/[?#].*$/, '').split('/').filter(Boolean);
  return parts.length > 1 ? '@' + parts[parts.length - 1] : '';
}

function mailto() {
  return CONTACTS.email ? 'mailto:' + CONTACTS.email : '';
}

function supportScreen() {
  const footer = [T('menu_version', snap.version || '')];
  if (snap.device) footer.push(T('sup_device', snap.device));
  return h('div.page-inner.support',
    pageBar(T('support')),
    h('div.card.live-card',
      h('div.live-glow'),
      h('div.live-line', h('i.live-dot'), T('sup_live').toUpperCase()),
      h('div.live-title', T('sup_title')),
      h('div.live-body', T('sup_body'))),
    sectionLabel(T('sup_write')),
    h('div.tiles',
      h('button.tile-btn.tg', { type: 'button', onclick: () => openLink(CONTACTS.telegram) },
        h('span.tile.tg-tile', icon('ic_telegram')),
        h('span.tile-title', 'Telegram'),
        h('span.tile-sub', CONTACTS.telegram ? tgHandle(CONTACTS.telegram) : ''),
        CONTACTS.telegram ? null : badge(T('sup_soon'))),
      h('button.tile-btn', { type: 'button', onclick: () => openLink(mailto()) },
        h('span.tile', icon('ic_mail')),
        h('span.tile-title', T('sup_mail')),
        h('span.tile-sub', CONTACTS.email),
        CONTACTS.email ? null : badge(T('sup_soon')))),
    sectionLabel(T('sup_in_tg')),
    h('div.card', row('ic_megaphone', T('sup_channel'), T('sup_channel_sub'), () => openLink(CONTACTS.channel),
      CONTACTS.channel ? {} : { right: badge(T('sup_soon')) })),
    sectionLabel(T('sup_first')),
    h('div.card', row('ic_faq', T('menu_faq'), T('sup_faq_sub'), () => go('faq'))),
    h('div.caption.support-foot', footer.join(' · ')));
}

function docsSite() {
  return SETTINGS.docs_site || '';
}

function sheetChoice(ic, title, sub, action, cls) {
  return h('button.choice' + (cls ? '.' + cls : ''), { type: 'button', onclick: action },
    h('span.tile' + (cls === 'tg' ? '.tg-tile' : ''), icon(ic)),
    h('span.row-text', h('span.row-title', title), sub ? h('span.row-sub', sub) : null),
    icon('ic_chevron', null, 'chev'));
}

function closeSheetThen(fn) {
  return () => {
    sheet = null;
    render();
    fn();
  };
}

function writeSheet() {
  return [
    h('div.sheet-title', T('sup_where')),
    h('div.sheet-text', T('sup_where_sub')),
    h('div.choices',
      sheetChoice('ic_telegram', 'Telegram', CONTACTS.telegram ? T('sup_tg_fast') : T('sup_soon'),
        closeSheetThen(() => openLink(CONTACTS.telegram)), 'tg'),
      sheetChoice('ic_mail', T('sup_mail'), CONTACTS.email, closeSheetThen(() => openLink(mailto())))),
  ];
}

function legalSheet() {
  return [
    h('div.sheet-title', T('menu_legal')),
    h('div.choices',
      SETTINGS.terms ? sheetChoice('ic_legal', T('doc_terms'), docsSite(), closeSheetThen(() => openLink(SETTINGS.terms))) : null,
      SETTINGS.privacy ? sheetChoice('ic_lock', T('doc_privacy'), docsSite(), closeSheetThen(() => openLink(SETTINGS.privacy))) : null),
  ];
}

function sheetView() {
  const body = sheet === 'legal' ? legalSheet() : sheet === 'write' ? writeSheet() : sheet === 'add' ? addSheet() : null;
  if (!body) return null;
  return h('div.overlay', { onclick: (e) => { if (e.target === e.currentTarget) { sheet = null; render(); } } },
    h('div.sheet.sheet-' + sheet, body));
}

// ---------------------------------------------------------------------------------------------
// Diagnostics: the service's status line, polled every 2 s while the page is on top.
const diag = { text: '', timer: null };

async function fetchDiag() {
  let text = '';
  try {
    text = await invoke('core_status');
  } catch (e) {
    text = '';
  }
  diag.text = typeof text === 'string' ? text : '';
  const el = document.querySelector('#root .diag-line');
  if (el) el.textContent = diag.text || '—';
}

function diagTick() {
  if (topPage() !== 'diagnostics') {
    clearInterval(diag.timer);
    diag.timer = null;
    return;
  }
  fetchDiag();
}

function diagnosticsScreen() {
  clearInterval(diag.timer);
  diag.timer = setInterval(diagTick, 2000);
  fetchDiag();
  return h('div.page-inner.diagnostics',
    pageBar(T('menu_diagnostics')),
    h('div.diag-line.selectable', diag.text || '—'),
    h('div.diag-device.selectable', 'device ' + (snap.device || '—')));
}

// ---------------------------------------------------------------------------------------------
// The paste button under the code fields: the first six digits of the clipboard.
function pasteButton(onCode) {
  return pill(T('paste'), async () => {
    let text = '';
    try {
      text = await invoke('clipboard_text');
    } catch (e) {
      text = '';
    }
    const digits = String(text || '').replace(/\D/g, '').slice(0, 6);
    if (digits.length === 6) onCode(digits);
    else toast(T('err_code_wrong'));
  }, { kind: 'state', color: COLORS.green, icon: 'ic_paste', cls: 'small' });
}

// ---------------------------------------------------------------------------------------------
// Rendering: every change rebuilds the tree under #root from the state.
const PAGES = {
  faq: faqScreen, support: supportScreen, direct: directScreen, diagnostics: diagnosticsScreen,
  devices: devicesScreen, pair: pairScreen, report: reportScreen, signin: signinScreen,
};

let drawerWasOpen = false;
let lastAutofocus = null;

function nextFrames(fn) {
  requestAnimationFrame(() => requestAnimationFrame(fn));
}

function drawerView() {
  const el = menuScreen();
  if (menuOpen !== drawerWasOpen) {
    // Slide: the new drawer starts where the old one was and moves two frames later.
    if (menuOpen) nextFrames(() => el.classList.add('open'));
    else {
      el.classList.add('open');
      nextFrames(() => el.classList.remove('open'));
    }
    drawerWasOpen = menuOpen;
  } else if (menuOpen) {
    el.classList.add('open');
  }
  return el;
}

function mainTree() {
  const top = topPage();
  return [
    mainScreen(),
    h('div.dim' + (menuOpen ? '.on' : ''), { onclick: closeMenu }),
    drawerView(),
    top && PAGES[top] ? h('div.page', { 'data-page': top }, PAGES[top]()) : null,
    sheet ? sheetView() : null,
    confirmBox ? confirmView() : null,
    toastView(),
  ];
}

function captureView(root) {
  const active = document.activeElement;
  const page = root.querySelector('.page');
  const drawer = root.querySelector('.drawer');
  return {
    focus: active && root.contains(active) && active.dataset && active.dataset.keep
      ? { keep: active.dataset.keep, start: active.selectionStart, end: active.selectionEnd } : null,
    page: page ? { name: page.dataset.page, top: page.scrollTop } : null,
    drawer: drawer ? drawer.scrollTop : 0,
    inner: Array.from(root.querySelectorAll('[data-scroll]')).map((el) => [el.dataset.scroll, el.scrollTop]),
  };
}

function restoreView(root, saved) {
  const drawer = root.querySelector('.drawer');
  if (drawer) drawer.scrollTop = saved.drawer;
  const page = root.querySelector('.page');
  if (page && saved.page && saved.page.name === page.dataset.page) page.scrollTop = saved.page.top;
  for (const [name, top] of saved.inner) {
    const el = root.querySelector('[data-scroll="' + name + '"]');
    if (el) el.scrollTop = top;
  }
  let target = saved.focus ? root.querySelector('[data-keep="' + saved.focus.keep + '"]') : null;
  const auto = root.querySelector('[data-autofocus]');
  const autoName = auto ? auto.dataset.autofocus : null;
  if (!target && auto && autoName !== lastAutofocus) target = auto;
  lastAutofocus = autoName;
  if (!target) return;
  target.focus({ preventScroll: true });
  if (saved.focus && saved.focus.start !== null && saved.focus.start !== undefined) {
    try {
      target.setSelectionRange(saved.focus.start, saved.focus.end);
    } catch (e) {
      // fields without a caret (e-mail, number) keep theirs
    }
  }
}

function render() {
  const root = document.getElementById('root');
  if (!root) return;
  const saved = captureView(root);
  const tree = VIEW === 'panel' ? [panelView(), toastView()] : mainTree();
  root.replaceChildren(...tree.flat(Infinity).filter(Boolean));
  restoreView(root, saved);
  if (VIEW === 'panel') requestAnimationFrame(reportPanelHeight);
}

// ---------------------------------------------------------------------------------------------
// Start-up.
function keepsOwnContent() {
  if (VIEW === 'main' && islandOpen) return true;
  if (sheet) return true;
  return ['signin', 'direct', 'report', 'diagnostics'].includes(topPage());
}

function retrySnapshot() {
  setTimeout(() => {
    refreshSnap().then(render, retrySnapshot);
  }, 2000);
}

async function start() {
  let first = true;
  try {
    await refreshSnap();
  } catch (e) {
    first = false;
  }
  render();
  listen('toast', (event) => toast(String(event && event.payload)));
  listen('state', (event) => {
    const payload = event && event.payload;
    if (!payload || typeof payload !== 'object') return;
    snap = payload;
    if (!keepsOwnContent()) render();
  });
  startUpdateCheck();
  if (VIEW === 'panel') {
    listen('panel-shown', async () => {
      try {
        await refreshSnap();
      } catch (e) {
        // shows the last snapshot
      }
      render();
    });
  }
  setInterval(tickTimers, 250);
  // Without a first snapshot the page shows the defaults and keeps asking.
  if (!first) retrySnapshot();
}

start();

// The devices page with its add-device sheet, signing out and deleting the account, and the
// pairing page through which this device signs in from another one.
'use strict';

const devs = {
  account: null,     // the last answer of GET /v1/account
  loading: false,
  error: null,
  removing: null,    // id of the device being removed
  addCode: '',
  addBusy: false,
  addError: null,
  pairing: null,     // { code, qr, expiry (Unix ms) }
  pairError: null,
  pairTimer: null,
  pairAsking: false, // a new code is being requested
  pairTick: null,
};

const PAIR_POLL_MS = 2500;
const PAIR_CODE_MS = 120000;

// ---------------------------------------------------------------------------------------------
// Devices.
async function devLoad() {
  devs.error = null;
  if (!signedIn()) {
    render();
    return;
  }
  devs.loading = true;
  render();
  try {
    const r = await apiCall('GET', '/v1/account');
    if (r.code !== 200) throw T('err_server');
    devs.account = r.body !== null && typeof r.body === 'object' ? r.body : {};
    try {
      await refreshSnap();
    } catch (e) {
      // the account answer is what the page shows
    }
  } catch (e) {
    devs.error = String(e);
  }
  devs.loading = false;
  render();
}

function deviceList() {
  const a = devs.account;
  const list = a && Array.isArray(a.devices) ? a.devices.filter((d) => d && typeof d === 'object') : [];
  const mine = list.filter((d) => d.id === a.this_device);
  return mine.concat(list.filter((d) => d.id !== a.this_device));
}

function maxDevices() {
  const a = devs.account;
  const n = a && Number(a.max_devices);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : DEVICE_LIMIT;
}

function deviceName(d) {
  const model = typeof d.model === 'string' ? d.model.trim() : '';
  if (model) return model;
  if (d.platform === 'ios') return 'iPhone';
  if (d.platform === 'android') return 'Android';
  return typeof d.platform === 'string' ? d.platform : '';
}

// "seen ... ago" from an ISO 8601 time.
function seenAgo(iso, now) {
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return '';
  const minutes = Math.floor(((now === undefined ? Date.now() : now) - at) / 60000);
  if (minutes < 5) return T('dev_online_now');
  if (minutes < 60) return T('dev_seen_min', minutes);
  if (minutes < 1440) return T('dev_seen_h', Math.floor(minutes / 60));
  return T('dev_seen_d', Math.floor(minutes / 1440));
}

async function devRemove(id) {
  devs.removing = id;
  render();
  try {
    const r = await apiCall('DELETE', '/v1/account/devices/' + encodeURIComponent(id));
    if (!ok2xx(r.code)) throw T('err_remove_device');
    await devLoad();
  } catch (e) {
    devs.error = String(e);
  }
  devs.removing = null;
  render();
}

function askRemove(d, isThis) {
  if (isThis) ask(T('dev_remove_self_q'), T('dev_remove_self_text'), T('dev_remove'), signOut);
  else ask(T('dev_remove_q', deviceName(d)), T('dev_remove_text'), T('dev_remove'), () => devRemove(d.id));
}

function deviceLine(d) {
  const a = devs.account;
  const isThis = d.id === a.this_device;
  const phone = d.platform === 'android' || d.platform === 'ios';
  return h('div.device',
    h('span.tile', { style: isThis ? { color: COLORS.green } : null }, icon(phone ? 'ic_phone' : 'ic_laptop')),
    h('span.row-text',
      h('span.row-title', deviceName(d)),
      isThis ? h('span.row-sub.green', T('dev_this')) : h('span.row-sub', seenAgo(d.last_seen_at))),
    devs.removing === d.id
      ? h('span.removing', '…')
      : h('button.iconbtn.small', { type: 'button', 'aria-label': T('dev_remove'), onclick: () => askRemove(d, isThis) }, icon('ic_trash', COLORS.ter)));
}

function openAdd() {
  sheet = 'add';
  devs.addCode = '';
  devs.addError = null;
  render();
}

function devicesScreen() {
  const a = devs.account;
  const list = a ? deviceList() : [];
  const max = maxDevices();
  const owner = signedIn();
  let content;
  if (!owner) {
    content = h('div.hint', icon('ic_devices', COLORS.ter, 'big'),
      h('div.hint-title', T('dev_sign_in')), h('div.hint-text', T('dev_sign_in_why', DEVICE_LIMIT)));
  } else if (devs.loading && !a) {
    content = h('div.hint', h('div.hint-text', T('loading')));
  } else if (a) {
    content = [
      h('div.card', list.map(deviceLine)),
      devs.error ? h('div.error-line', icon('ic_alert', COLORS.red), h('span', devs.error)) : null,
      h('div.note', T('dev_revoke_note')),
      h('button.textbtn', { type: 'button', onclick: signOut }, T('menu_sign_out')),
      h('button.textbtn.red', {
        type: 'button',
        onclick: () => ask(T('dev_delete_account_q'), T('dev_delete_account_text'), T('dev_delete_account_action'), deleteAccount),
      }, T('dev_delete_account')),
    ];
  } else {
    content = h('div.hint', icon('ic_alert', COLORS.ter, 'big'),
      h('div.hint-title', T('dev_load_failed')), h('div.hint-text', devs.error || T('check_internet')));
  }
  const full = !!a && list.length >= max;
  const slots = [];
  for (let i = 0; i < Math.min(max, 50); i += 1) slots.push(h('i.slot' + (a && i < list.length ? '.lit' : '')));
  return h('div.page-inner.devices',
    h('div.pagebar',
      h('button.iconbtn', { type: 'button', 'aria-label': T('back'), onclick: back }, icon('ic_back')),
      h('div.pagebar-title', T('menu_devices')),
      a ? h('span.count', list.length + ' / ' + max) : null),
    h('div.slots', slots),
    h('div.devices-content', content),
    h('div.flex'),
    owner
      ? pill(full ? T('dev_full') : T('dev_add'), openAdd, { kind: 'primary', icon: full ? null : 'ic_plus', fill: true, disabled: !a || full, cls: 'tall' })
      : pill(T('sign_in'), signinOpen, { kind: 'primary', fill: true, cls: 'tall' }));
}

// ---------------------------------------------------------------------------------------------
// Signing out and deleting the account.

// Back at the main screen without an account, once the server has let it go.
async function accountGone(toastKey) {
  try {
    await refreshSnap();
  } catch (e) {
    // the next "state" event brings the change
  }
  route = [];
  devs.account = null;
  render();
  toast(T(toastKey));
}

async function signOut() {
  try {
    await apiCall('POST', '/v1/auth/logout');
  } catch (e) {
    toast(T('err_no_connection'));
    return;
  }
  await accountGone('toast_signed_out');
}

async function deleteAccount() {
  let r;
  try {
    r = await apiCall('DELETE', '/v1/account');
  } catch (e) {
    toast(T('err_server'));
    return;
  }
  if (!ok2xx(r.code)) {
    toast(r.code === 403 ? T('err_delete_banned') : T('err_server'));
    return;
  }
  await accountGone('toast_account_deleted');
}

// ---------------------------------------------------------------------------------------------
// The add-device sheet: six digits shown by the new device.
function approveError(r) {
  const text = bodyText(r);
  if (r.code === 404) return T('err_pair_code');
  if (r.code === 429) return T('err_too_many_later');
  if (r.code === 400 && text.includes('sign in')) return T('err_sign_in_first');
  if (r.code < 500) return text.toLowerCase().includes('limit') ? T('err_device_limit') : T('err_add_device');
  return T('err_server');
}

async function devApprove() {
  if (devs.addBusy || devs.addCode.length !== 6) return;
  devs.addBusy = true;
  devs.addError = null;
  render();
  try {
    const r = await apiCall('POST', '/v1/pair/approve', { code: devs.addCode });
    if (!ok2xx(r.code)) throw approveError(r);
    sheet = null;
    devs.addCode = '';
    toast(T('toast_device_added'));
    devLoad();
  } catch (e) {
    devs.addError = String(e);
    devs.addCode = '';
  }
  devs.addBusy = false;
  render();
}

function setAddCode(digits) {
  devs.addCode = digits;
  const field = document.querySelector('#root .add-code');
  if (field) field.value = digits;
  if (digits.length === 6 && !devs.addBusy) devApprove();
}

function addSheet() {
  return [
    h('div.sheet-title', T('dev_add')),
    h('div.sheet-text', T('win_dev_add_how')),
    h('input.add-code', {
      type: 'text', inputmode: 'numeric', maxlength: '6', placeholder: '······', value: devs.addCode,
      autocomplete: 'off', 'aria-label': T('dev_add'), 'data-keep': 'addcode', 'data-autofocus': 'addcode',
      oninput: (e) => setAddCode(e.target.value.replace(/\D/g, '').slice(0, 6)),
    }),
    h('div.paste-row', pasteButton(setAddCode)),
    devs.addError ? h('div.error-line.centered', icon('ic_alert', COLORS.red), h('span', devs.addError)) : null,
    devs.addBusy ? h('div.sheet-text', T('adding')) : null,
  ];
}

// ---------------------------------------------------------------------------------------------
// Pairing: this device shows a code (and its QR code) for a signed-in device to approve.
function pairStop() {
  clearInterval(devs.pairTimer);
  devs.pairTimer = null;
}

async function pairNewCode() {
  if (devs.pairAsking) return;
  devs.pairAsking = true;
  try {
    const r = await apiCall('POST', '/v1/pair/start', {});
    const b = r.body !== null && typeof r.body === 'object' ? r.body : null;
    if (!ok2xx(r.code) || !b || (typeof b.code !== 'string' && typeof b.code !== 'number')) throw T('err_server');
    const expires = typeof b.expires_at === 'string' ? Date.parse(b.expires_at) : NaN;
    devs.pairing = {
      code: String(b.code),
      qr: typeof b.qr === 'string' ? b.qr : '',
      expiry: Number.isNaN(expires) ? Date.now() + PAIR_CODE_MS : expires,
    };
    devs.pairError = null;
  } catch (e) {
    devs.pairError = String(e);
  }
  devs.pairAsking = false;
  render();
}

function pairExpired() {
  return devs.pairing !== null && Date.now() >= devs.pairing.expiry;
}

async function pairTick() {
  if (topPage() !== 'pair') {
    pairStop();
    return;
  }
  let state = null;
  try {
    const r = await apiCall('GET', '/v1/pair/status');
    if (r.body !== null && typeof r.body === 'object') state = r.body.state;
  } catch (e) {
    // the poll is silent; the next tick asks again
  }
  if (state === 'approved') {
    pairStop();
    devs.pairing = null;
    try { await invoke('refresh'); } catch (e) { /* the background loop fetches it later */ }
    try { await apiCall('GET', '/v1/account'); } catch (e) { /* only needed for the address */ }
    try { await refreshSnap(); } catch (e) { /* the next "state" event brings it */ }
    route = [];
    render();
    toast(T('toast_signed_in'));
    return;
  }
  if (pairExpired() || (devs.pairing === null && state === 'expired')) pairNewCode();
}

function pairStart() {
  if (devs.pairTimer !== null) return;
  if (devs.pairing === null || pairExpired()) pairNewCode();
  devs.pairTimer = setInterval(pairTick, PAIR_POLL_MS);
}

function schedulePairTick() {
  if (devs.pairTick !== null) return;
  devs.pairTick = setTimeout(() => {
    devs.pairTick = null;
    if (topPage() === 'pair' && !sheet && !confirmBox) render();
  }, 1000);
}

// The QR code at level M as an SVG of 6 units per module, without a quiet zone.
function qrSvg(text) {
  let qr;
  try {
    qrcode.stringToBytes = qrcode.stringToBytesFuncs['UTF-8'];
    qr = qrcode(0, 'M');
    qr.addData(text, 'Byte');
    qr.make();
  } catch (e) {
    return null;
  }
  const n = qr.getModuleCount();
  const size = n * 6;
  let d = '';
  for (let y = 0; y < n; y += 1) {
    for (let x = 0; x < n; x += 1) {
      if (qr.isDark(y, x)) d += 'M' + x * 6 + ' ' + y * 6 + 'h6v6h-6z';
    }
  }
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 ' + size + ' ' + size);
  svg.setAttribute('class', 'qr-svg');
  svg.setAttribute('shape-rendering', 'crispEdges');
  svg.setAttribute('data-modules', String(n));
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', d);
  path.setAttribute('fill', '#000');
  svg.appendChild(path);
  return svg;
}

async function pairCopy() {
  if (!devs.pairing) return;
  const code = devs.pairing.code;
  try {
    await navigator.clipboard.writeText(T('pair_share_text', code));
    toast(T('win_code_copied'));
  } catch (e) {
    toast(code);
  }
}

function pairScreen() {
  pairStart();
  const p = devs.pairing;
  let countdown = null;
  if (p) {
    const s = Math.max(0, Math.floor((p.expiry - Date.now()) / 1000));
    const color = s <= 10 ? COLORS.red : s <= 30 ? COLORS.orange : COLORS.green;
    countdown = h('div.countdown',
      h('div.track', h('div.track-fill', { style: { width: Math.min(1, s / 120) * 100 + '%', background: color } })),
      h('div.countdown-text' + (s <= 10 ? '.red' : ''), T('pair_new_code_in', Math.floor(s / 60), s % 60)));
    schedulePairTick();
  }
  const code = p ? p.code.slice(0, 3) + ' ' + p.code.slice(3) : '··· ···';
  return h('div.page-inner.pair',
    pageBar(T('pair_title'), () => { pairStop(); back(); }),
    h('div.intro', T('pair_how')),
    h('div.qr-frame',
      h('i.corner.tl'), h('i.corner.tr'), h('i.corner.bl'), h('i.corner.br'),
      p ? h('div.qr-box', qrSvg(p.qr)) : (devs.pairError ? null : h('div.qr-wait', T('getting_code')))),
    h('div.field-label.centered', T('pair_or_code')),
    h('div.pair-code.selectable', code),
    countdown,
    devs.pairError ? h('div.error-line.centered', icon('ic_alert', COLORS.red), h('span', devs.pairError)) : null,
    h('div.steps', ['pair_step1', 'pair_step2', 'pair_step3'].map((k, i) =>
      h('div.step', h('span.step-n', String(i + 1)), h('span', T(k))))),
    h('div.flex'),
    pill(T('pair_send_code'), pairCopy, { icon: 'ic_copy', fill: true, disabled: !p, cls: 'tall' }));
}

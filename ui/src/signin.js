// Sign-in: Google through the system browser, or a six-digit code sent by e-mail. Also the
// account-request wrapper that every page uses to reach the account server through "api".
'use strict';

const signin = {
  step: 'account',      // "account", "email" or "code"
  email: '',            // kept when the page is opened again
  code: '',
  busy: false,
  error: null,
  waitingGoogle: false,
  sentAt: 0,            // Unix ms when the code was sent
  googleTry: 0,         // a newer try or "cancel" disowns an older browser flow
  tick: null,
};

const RESEND_MS = 60000;

// Resolves { code, body } for any answer of the server; fails with the "no connection" text
// when the command itself fails.
async function apiCall(method, path, body) {
  const args = { method, path };
  if (body !== undefined) args.body = body;
  let reply;
  try {
    reply = await invoke('api', args);
  } catch (e) {
    throw T('err_no_connection');
  }
  const r = reply !== null && typeof reply === 'object' ? reply : {};
  return { code: Number(r.code) || 0, body: r.body === undefined ? null : r.body };
}

function bodyText(reply) {
  const body = reply && reply.body !== undefined && reply.body !== null ? reply.body : '';
  return JSON.stringify(body);
}

function ok2xx(code) {
  return code >= 200 && code < 300;
}

function signinOpen() {
  signin.step = 'account';
  signin.error = null;
  signin.busy = false;
  signin.code = '';
  go('signin');
}

function leaveSignin() {
  route = route.filter((name) => name !== 'signin');
}

function signinBack() {
  signin.error = null;
  if (signin.step === 'code') signin.step = 'email';
  else if (signin.step === 'email') signin.step = 'account';
  else {
    leaveSignin();
  }
  render();
}

// Every request of a step: busy and no error, the request, its error text kept on failure.
async function signinRequest(fn) {
  signin.busy = true;
  signin.error = null;
  render();
  try {
    await fn();
  } catch (e) {
    signin.error = String(e);
  }
  signin.busy = false;
  render();
}

function canSend() {
  return !signin.busy && signin.email.includes('@');
}

function sendCode() {
  if (!canSend()) return undefined;
  const email = signin.email.trim();
  return signinRequest(async () => {
    const r = await apiCall('POST', '/v1/auth/email/start', { email });
    if (ok2xx(r.code)) {
      signin.step = 'code';
      signin.code = '';
      signin.sentAt = Date.now();
      return;
    }
    if (r.code === 429) throw T('err_too_often');
    if (bodyText(r).includes('not configured')) throw T('err_email_off');
    if (r.code < 500) throw T('err_email_check');
    throw T('err_server');
  });
}

// Out of the sign-in pages once the server has signed this device in.
async function finishSignIn() {
  try {
    await refreshSnap();
  } catch (e) {
    // the next "state" event brings the address
  }
  leaveSignin();
  toast(T('toast_signed_in'));
}

function verify() {
  if (signin.busy || signin.code.length !== 6) return undefined;
  const email = signin.email.trim();
  const code = signin.code;
  return signinRequest(async () => {
    let r;
    try {
      r = await apiCall('POST', '/v1/auth/email/verify', { email, code });
    } catch (e) {
      signin.code = '';
      throw e;
    }
    if (ok2xx(r.code)) {
      await finishSignIn();
      return;
    }
    signin.code = '';
    if (r.code === 429) throw T('err_too_many_later');
    if (r.code < 500) throw T('err_code_wrong');
    throw T('err_server');
  });
}

function setCode(digits) {
  signin.code = digits;
  render();
  if (digits.length === 6 && !signin.busy) verify();
}

async function googleSignIn() {
  if (signin.busy) return;
  signin.googleTry += 1;
  const mine = signin.googleTry;
  signin.waitingGoogle = true;
  signin.busy = true;
  signin.error = null;
  render();
  let reply = null;
  let error = null;
  try {
    reply = await invoke('google_sign_in');
  } catch (e) {
    error = String(e);
  }
  if (mine !== signin.googleTry) return;
  signin.waitingGoogle = false;
  if (error === null) {
    const r = reply !== null && typeof reply === 'object' ? reply : {};
    const code = Number(r.code) || 0;
    if (r.body === 'cancelled') {
      // the user gave up in the browser
    } else if (ok2xx(code)) {
      await finishSignIn();
    } else if (code === 501) {
      error = T('err_google_off');
    } else if (code >= 400 && code < 500) {
      error = T('err_google_refused');
    } else {
      error = T('err_google_failed_email');
    }
  }
  signin.error = error;
  signin.busy = false;
  render();
}

function cancelGoogle() {
  signin.googleTry += 1;
  signin.waitingGoogle = false;
  signin.busy = false;
  render();
}

function resendLeftMs() {
  return Math.max(0, RESEND_MS - (Date.now() - signin.sentAt));
}

function scheduleResendTick() {
  if (signin.tick !== null) return;
  signin.tick = setTimeout(() => {
    signin.tick = null;
    if (topPage() === 'signin' && signin.step === 'code' && !sheet && !confirmBox) render();
  }, 1000);
}

function errorLine(text) {
  return text ? h('div.error-line', icon('ic_alert', COLORS.red), h('span', text)) : null;
}

function signinFrame(title, block, actions, foot) {
  return h('div.page-inner.signin',
    h('div.signin-bar',
      h('span.wordmark.signin-mark', 'ORLUNE'),
      h('button.iconbtn', { type: 'button', 'aria-label': T('back'), onclick: signinBack }, icon('ic_close'))),
    h('div.signin-title', title),
    h('div.signin-block', block, errorLine(signin.error)),
    h('div.signin-actions', actions),
    h('div.hair.signin-hair'),
    h('div.signin-foot', foot));
}

function accountStep() {
  return signinFrame(T('pay_account_title'),
    h('div.signin-text', T('pay_account_why', DEVICE_LIMIT)),
    [
      pill(signin.busy && signin.waitingGoogle ? T('signing_in') : T('sign_in_google'), googleSignIn,
        { fill: true, disabled: signin.busy, cls: 'tall' }),
      signin.waitingGoogle
        ? h('button.textbtn.centered', { type: 'button', onclick: cancelGoogle }, T('cancel'))
        : pill(T('sign_in_email'), () => { signin.step = 'email'; signin.error = null; render(); },
          { kind: 'primary', fill: true, disabled: signin.busy, cls: 'tall' }),
    ],
    h('button.textbtn.fill', { type: 'button', onclick: () => go('pair') }, T('pay_account_have')));
}

function emailStep() {
  const links = SETTINGS.privacy
    ? h('span.foot-links', h('button.link', { type: 'button', onclick: () => openLink(SETTINGS.privacy) }, T('pay_privacy')))
    : null;
  return signinFrame(T('pay_email_title'),
    [
      h('div.field-label', 'E-MAIL'),
      h('input.email-input', {
        type: 'email', value: signin.email, placeholder: 'name@example.com', spellcheck: 'false',
        autocomplete: 'email', autocapitalize: 'off', 'data-keep': 'email', 'data-autofocus': 'email',
        oninput: (e) => {
          signin.email = e.target.value;
          const send = document.querySelector('#root .send-code');
          if (send) send.disabled = !canSend();
        },
        onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); sendCode(); } },
      }),
      h('div.signin-hint', T('pay_email_hint')),
    ],
    pill(signin.busy ? T('sending') : T('pay_email_get_code'), sendCode,
      { kind: 'primary', fill: true, disabled: !canSend(), cls: 'tall send-code' }),
    [h('span', T('win_pay_email_foot')), links]);
}

function codeCells() {
  const cells = [];
  for (let i = 0; i < 6; i += 1) {
    const next = i === signin.code.length;
    cells.push(h('div.code-cell' + (next ? '.next' : ''),
      h('span.code-ghost', { 'aria-hidden': 'true' }, '8'),
      h('span.code-digit', signin.code[i] || '')));
  }
  return cells;
}

function codeStep() {
  const left = resendLeftMs();
  let resend;
  if (signin.busy) {
    resend = pill(T('checking'), null, { fill: true, disabled: true, cls: 'tall resend' });
  } else if (left > 0) {
    const secs = Math.ceil(left / 1000);
    resend = pill(T('pay_code_resend_in', Math.floor(secs / 60), secs % 60), null, { fill: true, disabled: true, cls: 'tall resend' });
    scheduleResendTick();
  } else {
    resend = pill(T('pay_code_resend'), sendCode, { fill: true, cls: 'tall resend' });
  }
  const focusField = () => {
    const field = document.querySelector('#root .code-field');
    if (field) field.focus();
  };
  return signinFrame(T('pay_code_title'),
    h('div.code-block', { onclick: focusField },
      h('div.field-label', T('pay_code_sent_to', signin.email.trim().toUpperCase())),
      h('div.code-cells', codeCells()),
      h('input.code-field', {
        type: 'text', inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: '6',
        value: signin.code, 'aria-label': T('pay_code_title'), 'data-keep': 'code', 'data-autofocus': 'code',
        oninput: (e) => setCode(e.target.value.replace(/\D/g, '').slice(0, 6)),
      }),
      h('div.paste-row', pasteButton(setCode))),
    resend,
    h('span', T('pay_code_foot')));
}

function signinScreen() {
  if (signin.step === 'email') return emailStep();
  if (signin.step === 'code') return codeStep();
  return accountStep();
}

// Sign-in steps, devices, the add-device sheet, pairing and the report form, against a stub
// account server behind the "api" command.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, serve, open, snapshot, tick, settle, text, until, DIST, T0 } from './harness.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await serve(DIST); });
after(async () => { await browser?.close(); await server?.close(); });

const toastShown = (page) => page.evaluate(() => {
  const el = document.querySelector('.toast');
  return el && el.classList.contains('show') ? el.textContent : null;
});

// routes: "METHOD /path" -> (body, bridge) => { code, body } | Promise
function api(routes) {
  return (args, bridge) => {
    const route = routes[`${args.method} ${args.path}`];
    if (!route) return { code: 404, body: null };
    return route(args.body, bridge);
  };
}

const requests = (b, method, path) => b.of('api').filter((c) => c.args.method === method && c.args.path === path);

async function openSignin(b) {
  await b.page.evaluate(() => signinOpen());
}

test('sign-in by e-mail: the address needs "@", the resend waits 60 s, six digits verify at once', async () => {
  const b = await open(browser, server, {
    handlers: {
      api: api({
        'POST /v1/auth/email/start': () => ({ code: 200, body: { ok: true } }),
        'POST /v1/auth/email/verify': (body, bridge) => {
          if (body.code !== '123456') return { code: 400, body: { error: 'bad code' } };
          bridge.snap = snapshot({ email: 'me@orlune.test' });
          return { code: 200, body: {} };
        },
      }),
    },
  });
  const { page } = b;
  await openSignin(b);
  await page.click('text=Sign in with e-mail');
  await page.fill('.email-input', 'me.orlune.test');
  assert.ok(await page.evaluate(() => document.querySelector('.send-code').disabled));
  await page.press('.email-input', 'Enter');
  await settle(page);
  assert.equal(b.of('api').length, 0, 'Enter without "@" sends nothing');

  await page.fill('.email-input', '  me@orlune.test ');
  await page.press('.email-input', 'Enter');
  await until(async () => (await text(page, '.signin-title')) === 'Enter the code');
  assert.deepEqual(requests(b, 'POST', '/v1/auth/email/start')[0].args.body, { email: 'me@orlune.test' });
  assert.equal(await text(page, '.code-block .field-label'), 'SENT TO ME@ORLUNE.TEST');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'code-field');

  await tick(page, 30000);
  assert.equal(await text(page, '.resend'), 'Send again · 0:30');
  assert.ok(await page.evaluate(() => document.querySelector('.resend').disabled));
  await tick(page, 30000);
  assert.equal(await text(page, '.resend'), 'Send again');
  assert.ok(!(await page.evaluate(() => document.querySelector('.resend').disabled)));

  await page.keyboard.type('12a345');
  await settle(page);
  assert.equal(requests(b, 'POST', '/v1/auth/email/verify').length, 0, 'five digits wait');
  await page.keyboard.type('9');
  await until(async () => (await text(page, '.error-line')) === 'Wrong code. Check it and try again.');
  assert.deepEqual(requests(b, 'POST', '/v1/auth/email/verify')[0].args.body, { email: 'me@orlune.test', code: '123459' });
  assert.equal(await page.inputValue('.code-field'), '', 'a refused code is emptied');

  await page.keyboard.type('123456');
  await until(async () => (await toastShown(page)) === "Done — you're signed in");
  assert.equal(await page.evaluate(() => route.length), 0, 'the page is left');
  await b.close();
});

test('paste takes the first six digits of the clipboard; fewer show "wrong code"', async () => {
  let clip = '12 34 56 7';
  const b = await open(browser, server, {
    handlers: {
      clipboard_text: () => clip,
      api: api({
        'POST /v1/auth/email/start': () => ({ code: 200, body: {} }),
        'POST /v1/auth/email/verify': () => ({ code: 500, body: null }),
      }),
    },
  });
  const { page } = b;
  await page.evaluate(() => { signin.email = 'me@orlune.test'; signinOpen(); signin.step = 'email'; render(); });
  await page.click('.send-code');
  await until(() => page.$('.code-field'));
  await page.click('.paste-row .pill');
  await until(() => requests(b, 'POST', '/v1/auth/email/verify').length === 1);
  assert.equal(requests(b, 'POST', '/v1/auth/email/verify')[0].args.body.code, '123456');
  await until(async () => (await text(page, '.error-line')) === "The server isn't answering. Try again a bit later.");
  clip = 'code 12345';
  await page.click('.paste-row .pill');
  await until(async () => (await toastShown(page)) === 'Wrong code. Check it and try again.');
  assert.equal(requests(b, 'POST', '/v1/auth/email/verify').length, 1);
  await b.close();
});

test('Google: "cancel" frees the buttons at once and a late answer changes nothing', async () => {
  let finish = null;
  const b = await open(browser, server, { handlers: { google_sign_in: () => new Promise((ok) => { finish = ok; }) } });
  const { page } = b;
  await openSignin(b);
  await page.click('text=Sign in with Google');
  await until(() => finish);
  assert.equal(await text(page, '.signin-actions .pill'), 'signing in…');
  await page.click('.signin-actions .textbtn');
  assert.equal(await text(page, '.signin-actions .pill'), 'Sign in with Google');
  assert.ok(!(await page.evaluate(() => document.querySelector('.signin-actions .pill').disabled)));
  const snapshots = b.of('snapshot').length;
  finish({ code: 200, body: {} });
  await settle(page);
  await tick(page, 100);
  assert.equal(b.of('snapshot').length, snapshots);
  assert.equal(await toastShown(page), null);
  assert.equal(await page.evaluate(() => topPage()), 'signin');

  b.handlers.google_sign_in = () => ({ code: 501, body: 'no client' });
  await page.click('text=Sign in with Google');
  await until(async () => (await text(page, '.error-line')) === 'Google sign-in is off for now. Use e-mail.');
  await b.close();
});

function account(n, max = 7) {
  const devices = Array.from({ length: n }, (_, i) => ({
    id: `d${i}`, model: i === 0 ? '' : `Phone ${i}`, platform: i === 0 ? 'windows' : 'android',
    last_seen_at: new Date(T0 - i * 90 * 60e3).toISOString(),
  }));
  return { email: 'me@orlune.test', devices, max_devices: max, this_device: 'd0' };
}

test('devices: a full account disables adding; removing one frees a place; removing this one signs out', async () => {
  let held = account(7);
  const b = await open(browser, server, {
    snap: snapshot({ email: 'me@orlune.test' }),
    handlers: {
      api: (args) => {
        if (args.method === 'GET' && args.path === '/v1/account') return { code: 200, body: held };
        if (args.method === 'DELETE' && args.path === '/v1/account/devices/d3') {
          held = { ...held, devices: held.devices.filter((d) => d.id !== 'd3') };
          return { code: 204, body: null };
        }
        if (args.method === 'POST' && args.path === '/v1/auth/logout') return { code: 200, body: {} };
        return { code: 500, body: null };
      },
    },
  });
  const { page } = b;
  await page.evaluate(() => { go('devices'); devLoad(); });
  await until(() => page.$('.device'));
  assert.equal(await text(page, '.count'), '7 / 7');
  assert.equal(await page.locator('.slot.lit').count(), 7);
  const bottom = page.locator('.devices > .pill');
  assert.equal(await bottom.textContent(), 'device limit reached');
  assert.ok(await bottom.isDisabled());
  assert.deepEqual((await page.locator('.device .row-sub').allTextContents()).slice(0, 3),
    ['this device', 'seen 1 h ago', 'seen 3 h ago']);

  await page.locator('.device', { hasText: 'Phone 3' }).locator('.iconbtn').click();
  assert.equal(await text(page, '.confirm .sheet-title'), 'Remove Phone 3?');
  await page.click('.confirm .pill.state');
  await until(async () => (await text(page, '.count')) === '6 / 7');
  assert.equal(await bottom.textContent(), 'Add device');
  assert.ok(!(await bottom.isDisabled()));

  await page.locator('.device', { hasText: 'this device' }).locator('.iconbtn').click();
  assert.equal(await text(page, '.confirm .sheet-title'), 'Remove this device?');
  await page.click('.confirm .pill.state');
  await until(async () => (await toastShown(page)) === "You're signed out");
  assert.equal(requests(b, 'POST', '/v1/auth/logout').length, 1);
  assert.equal(b.of('api').filter((c) => c.args.method === 'DELETE').length, 1, 'no DELETE for this device');
  await b.close();
});

test('adding a device: six digits approve at once; the server\'s refusals read as their texts', async () => {
  const answers = [
    [{ code: 400, body: { error: 'please sign in first' } }, 'Sign in on this device first.'],
    [{ code: 409, body: { error: 'Device Limit' } }, 'The account already has the most devices it can. Remove one first.'],
    [{ code: 404, body: null }, "There's no such code, or it has expired."],
  ];
  let answer = null;
  const b = await open(browser, server, {
    snap: snapshot({ email: 'me@orlune.test' }),
    handlers: { api: (args) => (args.path === '/v1/pair/approve' ? answer : { code: 200, body: account(2) }) },
  });
  const { page } = b;
  await page.evaluate(() => { go('devices'); devLoad(); });
  await until(() => page.$('.device'));
  await page.click('.devices > .pill');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'add-code');
  for (const [reply, want] of answers) {
    answer = reply;
    await page.keyboard.type('12-34-56');
    await until(async () => (await text(page, '.sheet .error-line')) === want);
    assert.equal(await page.inputValue('.add-code'), '');
  }
  answer = { code: 200, body: {} };
  await page.keyboard.type('654321');
  await until(async () => (await toastShown(page)) === 'Device added');
  assert.equal(await page.$('.overlay'), null);
  assert.deepEqual(b.of('api').filter((c) => c.args.path === '/v1/pair/approve').at(-1).args.body, { code: '654321' });
  await b.close();
});

test('pairing: a code without expiry lasts 120 s, turns red at 10 s and is replaced when it runs out', async () => {
  let codes = 0;
  let status = 'pending';
  const b = await open(browser, server, {
    handlers: {
      api: (args) => {
        if (args.path === '/v1/pair/start') {
          codes += 1;
          return { code: 200, body: { code: `00000${codes}`, qr: `orlune://pair?code=00000${codes}` } };
        }
        if (args.path === '/v1/pair/status') return { code: 200, body: { state: status } };
        return { code: 200, body: {} };
      },
    },
  });
  const { page } = b;
  await page.evaluate(() => go('pair'));
  await until(() => page.$('.qr-svg'));
  assert.equal(await text(page, '.pair-code'), '000 001');
  assert.equal(await text(page, '.countdown-text'), 'new code in 2:00');
  assert.ok(Number(await page.evaluate(() => document.querySelector('.qr-svg').dataset.modules)) >= 21);
  await tick(page, 111000);
  assert.equal(await text(page, '.countdown-text'), 'new code in 0:09');
  assert.ok(await page.$('.countdown-text.red'));
  assert.equal(codes, 1, 'a pending state does not replace a live code');
  await tick(page, 10000);
  await until(() => codes === 2);
  await until(async () => (await text(page, '.pair-code')) === '000 002');
  status = 'approved';
  await tick(page, 2500);
  await until(async () => (await toastShown(page)) === "Done — you're signed in");
  assert.ok(b.of('refresh').length >= 1);
  assert.equal(await page.evaluate(() => route.length), 0);
  const polls = b.of('api').length;
  await tick(page, 10000);
  assert.equal(b.of('api').length, polls, 'the poll stops with the page');
  await b.close();
});

test('report: readiness by topic and contact, the log cut to its last 200000 characters, no number', async () => {
  const log = 'x'.repeat(50000) + 'y'.repeat(200000);
  const b = await open(browser, server, {
    snap: snapshot({ state: 'up', since: T0, ru_direct: true }),
    handlers: {
      os_version: () => 'Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64',
      device_model: () => 'ThinkPad X1 Carbon Gen 11',
      core_status: () => 'state=up', core_log: () => log,
      api: () => ({ code: 200, body: {} }),
    },
  });
  const { page } = b;
  await page.evaluate(() => reportShow(true));
  const send = page.locator('.rep-send');
  assert.ok(await send.isDisabled());
  await page.click('.topic >> nth=1');
  await page.fill('.rep-contact', 'nobody');
  assert.ok(await send.isDisabled());
  assert.equal(await text(page, '.rep-warn'), 'Leave an e-mail or a Telegram link so we can answer.');
  await page.fill('.rep-contact', 'a@b');
  assert.ok(!(await send.isDisabled()));
  assert.equal(await text(page, '.rep-warn'), '');
  await page.fill('.rep-message', '  evenings are slow  ');
  await send.click();
  await until(() => page.$('.sent'));
  const body = b.of('api')[0].args.body;
  assert.equal(b.of('api')[0].args.path, '/v1/reports');
  assert.equal(body.kind, 'complaint');
  assert.deepEqual(body.tags, ['slow']);
  assert.equal(body.message, 'evenings are slow');
  assert.equal(body.contact, 'a@b');
  assert.equal(body.log.length, 200000);
  assert.equal(body.log, log.slice(-200000));
  assert.equal(body.meta.device, 'ThinkPad X1 Carbon Gen 11');
  assert.equal(body.meta.windows, 'Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64');
  assert.equal(body.meta.vpn, 'connected');
  assert.equal(body.meta.ru_direct, 'on');
  assert.equal(body.meta.core, 'state=up');
  assert.equal(body.meta.at, String(T0));
  assert.equal(await text(page, '.rep-number'), '');
  assert.equal(await text(page, '.sent-text'), "Thank you! We'll look into it and answer at a@b.");

  await page.evaluate(() => reportShow(false));
  assert.ok(!(await send.isDisabled()), 'a status report needs no contact');
  await b.close();
});

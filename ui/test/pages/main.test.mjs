// The main screen and the tray panel: power press, pending state, timer, toasts, the status
// island and its typewriter, re-rendering on "state", the update check and the panel height.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, serve, open, snapshot, tick, settle, text, until, DIST, T0 } from './harness.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await serve(DIST); });
after(async () => { await browser?.close(); await server?.close(); });

const stateText = (page) => text(page, '.screen .state-text');
const toastShown = (page) => page.evaluate(() => {
  const el = document.querySelector('.toast');
  return el && el.classList.contains('show') ? el.textContent : null;
});

test('power presses: pending state at once, gaps between presses, no cancel in the first seconds', async () => {
  let release = null;
  const b = await open(browser, server, {
    handlers: { power: () => new Promise((ok) => { release = ok; }) },
  });
  const { page } = b;
  await page.evaluate(() => {
    window.__texts = [];
    new MutationObserver(() => {
      const el = document.querySelector('.screen .state-text');
      if (el && window.__texts[window.__texts.length - 1] !== el.textContent) window.__texts.push(el.textContent);
    }).observe(document.getElementById('root'), { childList: true, subtree: true });
  });
  await page.click('.power');
  await until(() => release);
  assert.equal(await stateText(page), 'connecting…');
  assert.ok(await page.evaluate(() => document.querySelector('.power').disabled), 'disabled while in flight');
  assert.ok(await page.evaluate(() => document.querySelector('.screen').classList.contains('connecting')));

  b.snap = snapshot({ state: 'connecting' });
  release('ok');
  await until(async () => !(await page.evaluate(() => document.querySelector('.power').disabled)));
  assert.deepEqual(await page.evaluate(() => window.__texts), ['connecting…'], 'the old state never shows between');

  b.handlers.power = () => 'ok';
  await tick(page, 1500);
  await page.click('.power');
  await settle(page);
  assert.equal(b.of('power').length, 1, 'a press 1.5 s after the last one is ignored');
  await tick(page, 1000);
  await page.click('.power');
  await settle(page);
  assert.equal(b.of('power').length, 1, 'a cancel 2.5 s after the connect press is ignored');
  await tick(page, 1000);
  b.snap = snapshot({ state: 'disconnected' });
  await page.click('.power');
  await until(() => b.of('power').length === 2);
  await until(async () => (await stateText(page)) === 'disconnected');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('no service: shown as disconnected without glow, a press shows the rejection as a toast', async () => {
  const b = await open(browser, server, {
    snap: snapshot({ state: 'no_service' }),
    handlers: { power: () => { throw "The Orlune service isn't answering. Reinstall Orlune."; } },
  });
  const { page } = b;
  assert.equal(await stateText(page), 'disconnected');
  assert.ok(await page.evaluate(() => document.querySelector('.screen').classList.contains('off')));
  await page.click('.power');
  await until(async () => (await toastShown(page)) === "The Orlune service isn't answering. Reinstall Orlune.");
  await b.close();
});

test('the timer runs from "since" while up, and reads zero otherwise', async () => {
  const since = T0 - (100 * 3600 + 2 * 60 + 3) * 1000;
  const b = await open(browser, server, { snap: snapshot({ state: 'up', since }) });
  const { page } = b;
  assert.equal(await text(page, '.timer-digits'), '100:02:03');
  assert.equal(await text(page, '.timer-ghost'), '888:88:88');
  await tick(page, 2000);
  assert.equal(await text(page, '.timer-digits'), '100:02:05', 'updated without a render');
  await b.emit('state', snapshot({ state: 'direct', since: null }));
  assert.equal(await text(page, '.timer-digits'), '00:00:00');
  assert.equal(await stateText(page), 'no server — internet goes directly, reconnecting…');
  await b.close();
});

test('a toast survives re-renders for its 3 s and a newer one restarts the time', async () => {
  const b = await open(browser, server);
  const { page } = b;
  await b.emit('toast', 'first');
  await tick(page, 2000);
  await b.emit('state', snapshot({ state: 'up', since: T0 }));
  assert.equal(await toastShown(page), 'first');
  await b.emit('toast', 'second');
  await tick(page, 2500);
  assert.equal(await toastShown(page), 'second');
  await tick(page, 600);
  assert.equal(await toastShown(page), null);
  await b.close();
});

test('island: a warning message nudges until opened, "got it" stores its id and the status comes back', async () => {
  const seen = Array.from({ length: 50 }, (_, i) => `old${i}`);
  const warning = { message: { id: 'm51', kind: 'warning', title: 'Heads up', body: 'Servers move tonight.' } };
  const b = await open(browser, server, {
    snap: snapshot({ config: warning }),
    storage: { seen_messages: JSON.stringify(seen) },
  });
  const { page } = b;
  const chip = () => page.evaluate(() => {
    const c = document.querySelector('.chip');
    const glyph = c.querySelector('.ic, .dot');
    return { nudge: c.classList.contains('nudge'), icon: glyph.dataset.icon || 'dot', color: c.style.getPropertyValue('--sc'), title: c.textContent };
  });
  assert.deepEqual(await chip(), { nudge: true, icon: 'ic_triangle_alert', color: '#ff453a', title: 'Heads up' });
  await page.click('.chip');
  assert.equal(await text(page, '.island-head-r'), 'warning');
  assert.equal(await text(page, '.island-body .pill.primary'), 'Got it');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('island_opened'))), ['m51']);

  await b.emit('state', snapshot({ config: warning, state: 'up', since: T0 }));
  assert.ok(await page.$('.island-slot.open'), 'an open island is not rebuilt by "state"');

  await page.click('.island-body .pill.primary');
  await until(() => b.of('api').length === 1);
  assert.deepEqual(b.of('api')[0].args, { method: 'POST', path: '/v1/messages/m51/seen' });
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('seen_messages')));
  assert.equal(stored.length, 50);
  assert.equal(stored[0], 'old1', 'the 51st id pushes out the oldest');
  assert.equal(stored[49], 'm51');
  assert.equal((await chip()).icon, 'dot');

  // A message without a kind: a plain green dot; opened it reads as a gift.
  await b.emit('state', snapshot({ config: { message: { id: 'm52', title: 'For you', body: 'A month free.' } } }));
  await tick(page, 1000);
  assert.deepEqual(await chip(), { nudge: true, icon: 'dot', color: '#32e17b', title: 'For you' });
  await page.click('.chip');
  assert.equal(await text(page, '.island-head-r'), 'gift');
  assert.equal(await text(page, '.island-body .pill.primary'), 'Thanks!');
  await b.close();
});

test('island: the status title, its news mark and the typewriter between titles', async () => {
  const b = await open(browser, server, { snap: snapshot({ config: { status: { level: 'ok', title: 'Fine' } } }) });
  const { page } = b;
  const title = () => text(page, '.chip-title');
  assert.equal(await title(), 'all systems normal', 'a plain status keeps the standard title');
  assert.equal(await page.$('.chip.nudge'), null);

  await b.emit('state', snapshot({ config: { status: { level: 'ok', icon: 'ok', title: 'Fine' } } }));
  assert.equal(await title(), 'all systems normal', 'the old title stays until the first step');
  await page.clock.runFor(22);
  assert.equal(await title(), 'all systems norma▌');
  await page.clock.runFor(22 * 17);
  assert.equal(await title(), '▌');
  await page.clock.runFor(38);
  assert.equal(await title(), 'F▌');
  await page.clock.runFor(38 * 2);
  assert.equal(await title(), 'Fin▌');
  await page.clock.runFor(38);
  assert.equal(await title(), 'Fine');
  assert.equal(await page.evaluate(() => document.querySelector('.chip .ic').dataset.icon), 'ic_check_circle');
  assert.ok(await page.$('.chip.nudge'), 'an icon makes it news');
  await b.close();
});

test('"state" re-renders the main screen but not a page with a text field', async () => {
  const b = await open(browser, server, { snap: snapshot({ own_sites: ['a.ru'] }) });
  const { page } = b;
  await b.emit('state', snapshot({ state: 'up', since: T0, own_sites: ['a.ru'] }));
  assert.equal(await stateText(page), 'connected');
  await page.evaluate(() => { route.push('direct'); render(); });
  await page.fill('.site-input', 'typing');
  await b.emit('state', snapshot({ own_sites: ['a.ru', 'b.ru'] }));
  assert.equal(await page.locator('.site-name').count(), 1);
  assert.equal(await page.inputValue('.site-input'), 'typing');
  await b.close();
});

test('update check: 20 s after start, every 6 h, one toast per new version', async () => {
  let version = '0.2.0';
  const b = await open(browser, server, { handlers: { check_update: () => ({ notes: null, version }) } });
  const { page } = b;
  await tick(page, 19000);
  assert.equal(b.of('check_update').length, 0);
  await tick(page, 1000);
  await until(() => b.of('check_update').length === 1);
  await until(async () => (await toastShown(page)) === 'A new version of Orlune is out');
  await tick(page, 3100);
  await tick(page, 6 * 3600e3);
  await until(() => b.of('check_update').length === 2);
  assert.equal(await toastShown(page), null, 'the same version shows no second toast');
  version = '0.2.1';
  await tick(page, 6 * 3600e3);
  await until(async () => (await toastShown(page)) === 'A new version of Orlune is out');
  await page.click('.topbar .iconbtn');
  await tick(page, 50);
  assert.equal(await text(page, '.update-card .row-sub'), 'version 0.2.1 is available');
  await b.close();
});

test('panel: reports its height after each render and refreshes when shown', async () => {
  const b = await open(browser, server, { view: 'panel', snap: snapshot({ state: 'up', since: T0 }) });
  const { page } = b;
  await tick(page, 50); // the height goes out on the next animation frame
  await until(() => b.of('panel_height').length >= 1);
  const height = await page.evaluate(() => document.querySelector('.panel').getBoundingClientRect().height);
  assert.deepEqual(b.of('panel_height').at(-1).args, { height });
  assert.equal(await text(page, '.panel .state-text'), 'connected');
  const before = b.of('snapshot').length;
  b.snap = snapshot({ state: 'disconnected' });
  await b.emit('panel-shown', null);
  await until(async () => (await text(page, '.panel .state-text')) === 'disconnected');
  assert.equal(b.of('snapshot').length, before + 1);
  await tick(page, 50);
  await until(() => b.of('panel_height').length >= 2);
  await page.click('.open-pill');
  await until(() => b.of('open_window').length === 1);
  await tick(page, 20000);
  assert.equal(b.of('check_update').length, 0, 'the panel does not check for updates');
  await b.close();
});

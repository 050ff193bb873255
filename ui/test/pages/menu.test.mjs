// The menu and its pages: the Russian services switch, own exceptions, diagnostics polling,
// the support page and the legal sheet, with and without the build's contacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, serve, open, snapshot, tick, settle, text, until, DIST, DIST_CONTACTS } from './harness.mjs';

let browser;
let server;
let contacts;
before(async () => {
  browser = await launch();
  server = await serve(DIST);
  contacts = await serve(DIST_CONTACTS);
});
after(async () => { await browser?.close(); await server?.close(); await contacts?.close(); });

const toastShown = (page) => page.evaluate(() => {
  const el = document.querySelector('.toast');
  return el && el.classList.contains('show') ? el.textContent : null;
});

async function openMenu(page) {
  await page.click('.topbar .iconbtn');
  await tick(page, 50); // the drawer slides in two animation frames later
}

function menuRow(page, title) {
  return page.locator('.drawer .row', { hasText: title });
}

test('the Russian services switch moves at once and falls back when the command fails', async () => {
  let release = null;
  const b = await open(browser, server, {
    handlers: { set_ru_direct: () => new Promise((_, fail) => { release = () => fail('service: connect failed: pipe closed'); }) },
  });
  const { page } = b;
  await openMenu(page);
  const on = () => page.evaluate(() => document.querySelector('.drawer .switch').classList.contains('on'));
  assert.equal(await on(), false);
  await menuRow(page, 'Russian services directly').click();
  await until(() => release);
  assert.equal(await on(), true);
  assert.deepEqual(b.of('set_ru_direct')[0].args, { on: true });
  release();
  await until(async () => (await toastShown(page)) === 'service: connect failed: pipe closed');
  await until(async () => !(await on()));
  await b.close();
});

test('own exceptions: entries are normalised, refused, deduplicated and removed', async () => {
  const b = await open(browser, server, {
    handlers: { set_own_sites: (args, bridge) => { bridge.snap = { ...bridge.snap, own_sites: args.sites }; return null; } },
  });
  const { page } = b;
  await openMenu(page);
  await menuRow(page, 'Own exceptions').click();
  assert.ok(await page.evaluate(() => document.querySelector('.add-site').disabled), 'blank field: add is off');
  assert.ok(await page.$('.hint'));

  await page.fill('.site-input', 'HTTPS://user@WWW.Example.COM:8443/path?q=1#top');
  await page.press('.site-input', 'Enter');
  await until(() => b.of('set_own_sites').length === 1);
  assert.deepEqual(b.of('set_own_sites')[0].args, { sites: ['example.com'] });
  await until(async () => (await page.locator('.site-name').allTextContents()).join() === 'example.com');
  assert.equal(await page.inputValue('.site-input'), '');

  await page.fill('.site-input', 'example.com');
  await page.click('.add-site');
  await settle(page);
  assert.equal(b.of('set_own_sites').length, 1, 'a site already listed changes nothing');
  assert.equal(await page.inputValue('.site-input'), '');

  for (const bad of ['under_score.ru', `${'a'.repeat(64)}.ru`, 'nodot']) {
    await page.fill('.site-input', bad);
    await page.press('.site-input', 'Enter');
    assert.equal(await text(page, '.direct .warn-line'), "That doesn't look like a site address", bad);
    assert.ok(await page.$('.site-input.bad'));
  }
  await page.type('.site-input', 'x');
  assert.equal(await page.$('.direct .warn-line'), null, 'typing clears the refusal');

  await page.click('.site .iconbtn');
  await until(() => b.of('set_own_sites').length === 2);
  assert.deepEqual(b.of('set_own_sites')[1].args, { sites: [] });
  await page.click('.page .pagebar .iconbtn');
  assert.equal(await menuRow(page, 'Own exceptions').locator('.row-sub').textContent(), 'sites that go around the tunnel');
  await b.close();
});

test('diagnostics polls every 2 s while on top and stops after going back', async () => {
  let answer = 'state=up rx=1';
  const b = await open(browser, server, {
    snap: snapshot({ device: null }),
    handlers: { core_status: () => { if (answer === null) throw 'pipe'; return answer; } },
  });
  const { page } = b;
  await openMenu(page);
  await page.click('.caption-btn');
  await until(async () => (await text(page, '.diag-line')) === 'state=up rx=1');
  assert.equal(await text(page, '.diag-device'), 'device —');
  assert.equal(await page.evaluate(() => menuOpen), false, 'diagnostics closes the menu');
  assert.equal(b.of('core_status').length, 1);
  answer = null;
  await tick(page, 2000);
  await until(async () => (await text(page, '.diag-line')) === '—');
  await tick(page, 2000);
  assert.equal(b.of('core_status').length, 3);
  await page.click('.page .pagebar .iconbtn');
  await tick(page, 6000);
  assert.equal(b.of('core_status').length, 3);
  await b.close();
});

test('without contacts or documents: "soon" badges and toasts, nothing opened', async () => {
  const b = await open(browser, server, { snap: snapshot({ device: null }) });
  const { page } = b;
  await openMenu(page);
  await menuRow(page, 'Documents').click();
  assert.equal(await toastShown(page), 'The documents will appear soon');
  assert.equal(await page.$('.overlay'), null);
  await menuRow(page, 'Support').click();
  assert.equal(await page.locator('.support .badge').count(), 3);
  assert.equal(await text(page, '.support-foot'), 'version 0.1.7', 'no device code: only the version');
  await page.click('.tile-btn.tg');
  assert.equal(await toastShown(page), 'This contact will appear soon');
  assert.equal(b.of('open_url').length, 0);
  await b.close();
});

test('with contacts and documents: links open through the native side', async () => {
  const b = await open(browser, contacts);
  const { page } = b;
  await openMenu(page);
  await menuRow(page, 'Documents').click();
  assert.deepEqual(await page.locator('.sheet .choice .row-title').allTextContents(), ['Terms of use', 'Privacy policy']);
  await page.locator('.sheet .choice', { hasText: 'Privacy policy' }).click();
  await until(() => b.of('open_url').length === 1);
  assert.deepEqual(b.of('open_url')[0].args, { url: 'https://orlune.test/privacy' });
  assert.equal(await page.$('.overlay'), null);

  await menuRow(page, 'Support').click();
  assert.equal(await text(page, '.tile-btn.tg .tile-sub'), '@orlune_help');
  assert.equal(await text(page, '.support-foot'), 'version 0.1.7 · Device ID ABC123');
  await page.click('.tile-btn:not(.tg)');
  await until(() => b.of('open_url').length === 2);
  assert.deepEqual(b.of('open_url')[1].args, { url: 'mailto:help@orlune.test' });
  await page.click('.page .pagebar .iconbtn');
  assert.equal(await page.evaluate(() => menuOpen), true, 'back from a page shows the menu again');
  await b.close();
});

test('an empty e-mail counts as signed out', async () => {
  const b = await open(browser, server, { snap: snapshot({ email: '' }) });
  const { page } = b;
  await openMenu(page);
  assert.equal(await text(page, '.account-name'), '');
  assert.ok(await page.$('.account .pill.primary'));
  assert.equal(await menuRow(page, 'Devices').locator('.row-sub').textContent(), 'sign in to manage devices');
  await b.close();
  const signed = await open(browser, server, { snap: snapshot({ email: 'me@orlune.test' }) });
  await openMenu(signed.page);
  assert.equal(await text(signed.page, '.account-name'), 'me@orlune.test');
  assert.equal(await menuRow(signed.page, 'Devices').locator('.row-sub').textContent(), 'up to 7 per account');
  await signed.close();
});

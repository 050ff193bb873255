// The content security policy the pages live under, and screenshots of the main views in both
// languages at the window sizes (main 420×860 and its minimum 380×640, panel 320 wide).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { launch, serve, open, snapshot, tick, settle, until, shot, DIST, T0 } from './harness.mjs';

let browser;
let server;
let outside; // a second loopback origin standing in for any address off the machine
const outsideHits = [];
before(async () => {
  browser = await launch();
  outside = createServer((req, res) => { outsideHits.push(req.url); res.end('x'); });
  await new Promise((ok) => outside.listen(0, '127.0.0.1', ok));
  const other = `http://127.0.0.1:${outside.address().port}`;
  server = await serve(DIST, {
    '/probe.html': {
      type: 'text/html; charset=utf-8',
      body: `<!DOCTYPE html><html><head><title>probe</title></head><body>
<script>document.title = 'inline ran';</script>
<img id="far" src="${other}/pixel.png"><img id="near" src="icons/ic_power.svg">
<img id="data" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/%3E">
<div style="color: rgb(1, 2, 3)" id="styled">styled</div>
</body></html>`,
    },
  });
  server.other = other;
});
after(async () => {
  await browser?.close();
  await server?.close();
  await new Promise((ok) => outside.close(ok));
});

test('the policy blocks inline scripts and requests to other origins, and allows the own files', async () => {
  const b = await open(browser, server);
  const { page } = b;
  const violations = [];
  page.on('console', (m) => { if (/Content Security Policy/.test(m.text())) violations.push(m.text()); });
  await page.goto(`${server.url}/probe.html`);
  await page.waitForLoadState('load');
  assert.equal(await page.title(), 'probe', 'the inline script did not run');
  const images = await page.evaluate(() => Object.fromEntries(['far', 'near', 'data'].map((id) => [id, document.getElementById(id).naturalWidth > 0])));
  assert.deepEqual(images, { far: false, near: true, data: true });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('styled')).color), 'rgb(1, 2, 3)');
  const fetched = await page.evaluate((url) => fetch(`${url}/data`).then(() => 'loaded', () => 'blocked'), server.other);
  assert.equal(fetched, 'blocked');
  assert.deepEqual(outsideHits, [], 'nothing reached the other origin');
  assert.ok(violations.length >= 2);
  await b.close();
});

test('the pages themselves load every file they use without a policy violation', async () => {
  for (const view of ['main', 'panel']) {
    const b = await open(browser, server, { view, snap: snapshot({ state: 'up', since: T0 }) });
    const { page } = b;
    const report = await page.evaluate(async () => {
      await document.fonts.ready;
      const fonts = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`);
      return { fonts };
    });
    assert.ok(report.fonts.includes('DSEG7 700'), `${view}: the seven-segment font is used`);
    assert.ok(report.fonts.some((f) => f.startsWith('Geist Mono')), `${view}: Geist Mono is used`);
    const missing = server.hits.filter((p) => p !== '/probe.html');
    assert.deepEqual(b.errors, []);
    assert.ok(missing.includes('/icons/ic_power.svg'));
    await b.close();
  }
});

const CONFIG = { status: { level: 'degraded', icon: 'slow', title: 'Slow servers', body: '', actions: [{ kind: 'refresh' }] } };

async function scenes(lang, viewport, tag) {
  const name = (what) => `${what}-${lang}-${tag}`;
  const account = {
    email: 'anna@orlune.test', max_devices: 7, this_device: 'd0',
    devices: [
      { id: 'd0', model: 'ThinkPad X1', platform: 'windows', last_seen_at: new Date(T0).toISOString() },
      { id: 'd1', model: 'Pixel 8', platform: 'android', last_seen_at: new Date(T0 - 20 * 60e3).toISOString() },
      { id: 'd2', model: '', platform: 'ios', last_seen_at: new Date(T0 - 3 * 86400e3).toISOString() },
    ],
  };
  const b = await open(browser, server, {
    lang, viewport,
    snap: snapshot({ lang, state: 'up', since: T0 - 3723e3, config: CONFIG, email: 'anna@orlune.test', own_sites: ['bank.ru', 'gosuslugi.ru'] }),
    handlers: {
      api: (args) => {
        if (args.path === '/v1/account') return { code: 200, body: account };
        if (args.path === '/v1/pair/start') return { code: 200, body: { code: '482913', qr: 'orlune://pair?code=482913' } };
        return { code: 200, body: {} };
      },
      os_version: () => '10.0.22631', core_status: () => 'state=up relay=r1 rtt=42ms',
    },
  });
  const { page } = b;
  await shot(page, name('main'));
  await page.click('.chip');
  await shot(page, name('island'));
  await page.evaluate(() => closeIsland());
  await page.click('.topbar .iconbtn');
  await tick(page, 50);
  await shot(page, name('menu'));
  await page.evaluate(() => { go('devices'); devLoad(); });
  await until(() => page.$('.device'));
  await shot(page, name('devices'));
  await page.evaluate(() => { route = []; menuOpen = false; signin.email = 'anna@orlune.test'; signinOpen(); signin.step = 'code'; signin.sentAt = Date.now(); signin.code = '48'; render(); });
  await shot(page, name('signin-code'));
  await page.evaluate(() => { route = ['pair']; render(); });
  await until(() => page.$('.qr-svg'));
  await shot(page, name('pair'));
  await page.evaluate(() => { pairStop(); route = ['direct']; render(); });
  await shot(page, name('exceptions'));
  await page.evaluate(() => reportShow(true));
  await settle(page);
  await page.evaluate(() => { rep.showFacts = true; rep.topics = ['slow']; render(); });
  await shot(page, name('report'));
  await page.evaluate(() => { route = ['faq']; faqOpen = 'ru'; render(); });
  await shot(page, name('faq'));
  assert.deepEqual(b.errors, []);
  await b.close();

  const panel = await open(browser, server, { view: 'panel', lang, snap: snapshot({ lang, state: 'up', since: T0 - 42e3, config: CONFIG }) });
  await tick(panel.page, 50); // the height goes out on the next animation frame
  await until(() => panel.of('panel_height').length > 0);
  const height = Math.ceil(panel.of('panel_height').at(-1).args.height);
  await panel.page.setViewportSize({ width: 320, height });
  await tick(panel.page, 300);
  await shot(panel.page, name('panel'));
  await panel.close();
}

test('screenshots of the main views in both languages', async () => {
  for (const lang of ['en', 'ru']) {
    await scenes(lang, { width: 420, height: 860 }, '420x860');
    await scenes(lang, { width: 380, height: 640 }, '380x640');
  }
});

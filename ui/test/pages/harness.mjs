// Serves a built asset folder on loopback under the application's content security policy and
// opens its pages in headless Chromium with a stub bridge: every command goes to a handler in
// the test (recorded with its arguments), events are emitted from the test, and the page clock
// is Playwright's fake clock, moved only by the test.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';

export const CSP = "default-src 'self' ipc: http://ipc.localhost; img-src 'self' data:; media-src 'self'; style-src 'self' 'unsafe-inline'";
export const DIST = process.env.ORLUNE_UI_DIST;
export const DIST_CONTACTS = process.env.ORLUNE_UI_DIST_CONTACTS;
export const ARTIFACTS = process.env.ORLUNE_UI_ARTIFACTS;
export const T0 = Date.parse('2025-03-01T09:00:00Z');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.ttf': 'font/ttf', '.txt': 'text/plain; charset=utf-8',
};

// extra: path -> { type, body } served besides the folder (test fixtures).
export async function serve(dir, extra = {}) {
  const hits = [];
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    hits.push(path);
    const fixture = extra[path];
    try {
      const body = fixture ? fixture.body : await readFile(join(dir, normalize(path).replace(/^(\.\.[/\\])+/, '')));
      const type = fixture ? fixture.type : TYPES[extname(path)] || 'application/octet-stream';
      res.writeHead(200, { 'content-type': type, 'content-security-policy': CSP, 'cache-control': 'no-store' });
      res.end(body);
    } catch (e) {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}`, hits, close: () => new Promise((ok) => server.close(ok)) };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.ORLUNE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps', '--disable-extensions',
      // Nothing but loopback resolves, whatever a page asks for.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
}

export function snapshot(fields = {}) {
  return {
    registered: true, config: null, state: 'disconnected', since: null, lang: 'en', ru_direct: false,
    own_sites: [], version: '0.1.7', email: null, device: 'ABC123', ...fields,
  };
}

const STUB = () => {
  const listeners = {};
  window.__ORLUNE__ = {
    core: {
      invoke: (command, args) => window.__bridgeInvoke(command, args === undefined ? null : args)
        .then((r) => (r && Object.prototype.hasOwnProperty.call(r, 'err') ? Promise.reject(r.err) : r.ok)),
    },
    event: {
      listen: (name, handler) => {
        (listeners[name] = listeners[name] || []).push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
  window.__emit = (name, payload) => (listeners[name] || []).forEach((fn) => fn({ event: name, payload }));
};

// Opens a page. handlers: command -> (args, bridge) => value (a thrown text or a rejected promise
// becomes the command's rejection). The snapshot command answers bridge.snap unless handled.
export async function open(browser, server, options = {}) {
  const { view = 'main', lang = 'en', viewport = view === 'panel' ? { width: 320, height: 520 } : { width: 420, height: 860 },
    handlers = {}, storage = null, time = T0 } = options;
  const context = await browser.newContext({ viewport, locale: lang === 'ru' ? 'ru-RU' : 'en-US', timezoneId: 'Europe/Moscow' });
  const page = await context.newPage();
  const bridge = {
    page, context, calls: [], snap: options.snap || snapshot({ lang }), handlers: { ...handlers },
    errors: [],
    of(command) { return this.calls.filter((c) => c.command === command); },
    async emit(name, payload) { await page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]); },
    async close() { await context.close(); },
  };
  page.on('pageerror', (e) => bridge.errors.push(String(e)));
  // The page's time stands still unless the test moves it. The clock starts a little earlier
  // than the pause: under load the installed clock may already have moved on, and pausing in the
  // past is refused.
  await page.clock.install({ time: time - 1000 });
  await page.clock.pauseAt(time);
  await page.exposeFunction('__bridgeInvoke', async (command, args) => {
    bridge.calls.push({ command, args });
    const handler = bridge.handlers[command];
    try {
      if (handler) return { ok: await handler(args, bridge) };
      if (command === 'snapshot') return { ok: bridge.snap };
      return { ok: null };
    } catch (e) {
      return { err: String(e) };
    }
  });
  await page.addInitScript(STUB);
  if (storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(`${server.url}/${view === 'panel' ? 'panel' : 'index'}.html`);
  await until(() => page.evaluate(() => document.getElementById('root').childElementCount > 0));
  return bridge;
}

// Waits in real time (the page's clock is fake) until fn() is truthy.
export async function until(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`condition not met in ${ms} ms: ${fn}`);
    await new Promise((ok) => setTimeout(ok, 15));
  }
}

export function text(page, selector) {
  return page.evaluate((s) => { const el = document.querySelector(s); return el ? el.textContent : null; }, selector);
}

// Moves the page clock and lets the page's promises and the bridge round trips settle.
export async function tick(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

export async function settle(page) {
  for (let i = 0; i < 3; i += 1) await page.evaluate(() => new Promise((ok) => queueMicrotask(ok)));
  await new Promise((ok) => setTimeout(ok, 30));
}

export async function shot(page, name) {
  if (!ARTIFACTS) return;
  await page.evaluate(() => document.fonts.ready);
  await new Promise((ok) => setTimeout(ok, 400)); // CSS transitions run on real time
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), animations: 'disabled' });
}

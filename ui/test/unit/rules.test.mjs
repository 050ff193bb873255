// The pages' pure rules: site normalisation, contact validation, the "seen ago" and timer
// formats, the state texts and the status island's model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const page = loadPage();

test('siteOf keeps the bare host name', () => {
  const accepted = [
    ['HTTPS://user:pw@WWW.Example.COM:8443/path/x?q=1#frag', 'example.com'],
    ['mail.example.org', 'mail.example.org'],
    ['  www.bank.ru  ', 'bank.ru'],
    ['me@@gosuslugi.ru', 'gosuslugi.ru'],
    ['..site.ru..', 'site.ru'],
    ['www.www.ya.ru', 'www.ya.ru'],
    ['ftp://a-b.example/x', 'a-b.example'],
    ['ПРИМЕР.РФ', 'пример.рф'],
    ['host.example#a/b', 'host.example'],
    ['x.example?redirect=http://other.example', 'x.example'],
  ];
  for (const [input, want] of accepted) assert.equal(page.siteOf(input), want, input);
});

test('siteOf refuses what is not a dotted host name', () => {
  const long = `${'a'.repeat(63)}.${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(62)}`; // 254 characters
  const refused = ['localhost', 'www.ru', 'under_score.ru', `${'a'.repeat(64)}.ru`, 'a..b.ru', long,
    'sp ace.ru', 'https://', 'ex!ample.com', '', '   ', '...'];
  for (const input of refused) assert.equal(page.siteOf(input), null, JSON.stringify(input));
  assert.equal(page.siteOf(`${'a'.repeat(63)}.ru`), `${'a'.repeat(63)}.ru`);
  assert.equal(page.siteOf(long.slice(1)), long.slice(1), '253 characters pass');
});

test('contacts and readiness of a report', () => {
  const contacts = [['a@b', true], [' x@y.ru ', true], ['@b', false], ['ab', false], ['t.me/orlune', true],
    ['https://t.me/orlune', true], ['http://t.me/orlune', false], ['t.me', false], ['telegram.me/x', false], ['', false]];
  for (const [c, want] of contacts) assert.equal(page.validContact(c), want, c);

  const ready = (form) => { page.__form = form; return page.run('rep = Object.assign(newReport(__form.complaint), __form); repOk()'); };
  assert.equal(ready({ complaint: true, topics: ['slow'], contact: 'a@b' }), true);
  assert.equal(ready({ complaint: true, message: ' it drops ', contact: 't.me/me' }), true);
  assert.equal(ready({ complaint: true, message: '   ', contact: 'a@b' }), false, 'a blank message is no message');
  assert.equal(ready({ complaint: true, topics: ['slow'], contact: 'nobody' }), false);
  assert.equal(ready({ complaint: false, contact: '' }), true);
  assert.equal(ready({ complaint: false, contact: 'nobody' }), false);
});

test('last seen, in minutes, hours and days', () => {
  const now = Date.parse('2025-03-01T12:00:00Z');
  const ago = (ms) => new Date(now - ms).toISOString();
  const cases = [[0, 'online now'], [4 * 60e3 + 59e3, 'online now'], [5 * 60e3, 'seen 5 min ago'],
    [59 * 60e3, 'seen 59 min ago'], [60 * 60e3, 'seen 1 h ago'], [1439 * 60e3, 'seen 23 h ago'],
    [1440 * 60e3, 'seen 1 days ago'], [-60e3, 'online now']];
  for (const [ms, want] of cases) assert.equal(page.seenAgo(ago(ms), now), want, `${ms} ms`);
  assert.equal(page.seenAgo('not a time', now), '');
  const name = (d) => page.deviceName(d);
  assert.deepEqual([name({ model: '  Pixel 8 ' }), name({ model: ' ', platform: 'ios' }), name({ platform: 'android' }),
    name({ platform: 'windows' })], ['Pixel 8', 'iPhone', 'Android', 'windows']);
});

test('the connection timer counts only while up', () => {
  const since = Date.parse('2025-03-01T00:00:00Z');
  const at = (ms, state, s = since) => { page.setSnap({ state, since: s }); return page.fmtClock(page.elapsedSeconds(since + ms)); };
  assert.equal(at((100 * 3600 + 2 * 60 + 3) * 1000 + 999, 'up'), '100:02:03');
  assert.equal(at(25 * 3600e3 + 61e3, 'up'), '25:01:01');
  assert.equal(at(5000, 'direct'), '00:00:00');
  assert.equal(at(-5000, 'up'), '00:00:00', 'a start in the future counts as now');
  assert.equal(at(5000, 'up', null), '00:00:00');
  assert.equal(page.unlit('123:45:06'), '888:88:88');
});

test('state look and text follow the pending press first, then the state', () => {
  const cases = [
    // pending, state, class, text
    ['connecting', 'disconnected', 'connecting', 'connecting…'],
    ['disconnecting', 'up', '', 'disconnecting…'],
    [null, 'up', 'up', 'connected'],
    [null, 'connecting', 'connecting', 'connecting…'],
    [null, 'direct', 'connecting', 'no server — internet goes directly, reconnecting…'],
    [null, 'no_service', '', 'disconnected'],
    [null, 'disconnected', '', 'disconnected'],
  ];
  for (const [pending, state, cls, text] of cases) {
    page.setSnap({ state });
    page.__pending = pending;
    page.run('pending = __pending');
    assert.equal(page.stateClass(), cls, `${pending} ${state}`);
    assert.equal(page.stateText(), text, `${pending} ${state}`);
  }
  page.run('pending = null');
});

test('the island shows an unseen message, else the network status', () => {
  const island = (config, seen = []) => {
    page.localStorage.setItem('seen_messages', JSON.stringify(seen));
    page.setSnap({ state: 'up', config });
    const isl = page.island();
    return { level: isl.level, icon: isl.icon, title: isl.title, key: isl.key, kind: isl.kind, news: page.isNews(isl), actions: [...isl.actions] };
  };
  const warning = { message: { id: 'm1', kind: 'warning', title: 'Heads up', body: 'b' } };
  assert.deepEqual(island(warning), { level: 'down', icon: 'outage', title: 'Heads up', key: 'm1', kind: 'warning', news: true, actions: [] });
  assert.equal(island(warning, ['m1']).title, 'all systems normal', 'a seen message is not shown again');
  assert.deepEqual(island({ message: { id: 'm2', title: 'Hi' } }), { level: 'ok', icon: '', title: 'Hi', key: 'm2', kind: 'gift', news: true, actions: [] });
  assert.equal(island({ message: { kind: 'gift', title: 'no id' } }).title, 'all systems normal');
  assert.equal(island({ message: { id: 'i', kind: 'info', title: 't' } }).icon, 'info');

  assert.deepEqual(island(null), { level: 'ok', icon: '', title: 'all systems normal', key: 'ok||all systems normal', kind: undefined, news: false, actions: [] });
  assert.equal(island({ status: { level: 'ok', title: 'Fine' } }).title, 'all systems normal', 'a plain status keeps the standard title');
  assert.deepEqual(island({ status: { level: 'ok', icon: 'ok', title: 'Fine' } }),
    { level: 'ok', icon: 'ok', title: 'Fine', key: 'ok|ok|Fine', kind: undefined, news: true, actions: [] });
  assert.deepEqual(island({ status: { level: 'degraded', body: 'slow', actions: [{ kind: 'refresh' }, {}, { kind: 'close' }] } }),
    { level: 'degraded', icon: '', title: 'all systems normal', key: 'degraded||all systems normal', kind: undefined, news: true, actions: ['refresh', 'close'] });
  assert.equal(page.statusColor('gift'), '#32e17b');
  assert.equal(page.statusColor('down'), '#ff453a');
  assert.equal(page.statusColor('degraded'), '#ffd60a');
});

test('account-server answers map to their texts', () => {
  const approve = [
    [404, '', 'err_pair_code'], [429, '', 'err_too_many_later'], [400, { error: 'sign in first' }, 'err_sign_in_first'],
    [400, { error: 'bad' }, 'err_add_device'], [409, { error: 'Device Limit reached' }, 'err_device_limit'],
    [409, null, 'err_add_device'], [503, { error: 'limit' }, 'err_server'],
  ];
  for (const [code, body, key] of approve) assert.equal(page.approveError({ code, body }), page.T(key), `${code} ${JSON.stringify(body)}`);
  assert.equal(page.bodyText({ code: 200, body: null }), '""');
  assert.equal(page.bodyText({ code: 200, body: { a: 'not configured' } }), '{"a":"not configured"}');
});

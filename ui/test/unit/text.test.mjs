// Text lookup T and plural P as the pages use them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const page = loadPage();

function inLang(lang, fn) {
  page.setLang(lang);
  try {
    return fn();
  } finally {
    page.setLang('en');
  }
}

test('lookup falls back from the language to English to the key itself', () => {
  page.run('STR.ru.only_en_probe = undefined; delete STR.ru.only_en_probe; STR.en.only_en_probe = "english only"; STR.ru.empty_probe = ""; STR.en.empty_probe = "not empty";');
  inLang('ru', () => {
    assert.equal(page.T('app_name'), 'Orlune VPN');
    assert.equal(page.T('only_en_probe'), 'english only');
    assert.equal(page.T('empty_probe'), '', 'an empty text counts as present');
    assert.equal(page.T('no_such_key'), 'no_such_key');
    assert.equal(page.T('state_connected'), 'подключено');
  });
  assert.equal(page.T('days'), '%d days', 'a plural entry looked up as text gives its "other" form');
});

test('placeholders: positions, zero fill and the bare forms', () => {
  const cases = [
    ['pair_new_code_in', [1, 5], 'new code in 1:05'],
    ['pair_new_code_in', [0, 12], 'new code in 0:12'],
    ['pay_code_resend_in', [0, 30], 'Send again · 0:30'],
    ['menu_version', ['0.1.7'], 'version 0.1.7'],
    ['win_interceptor', ['Fiddler'], 'Fiddler is running: together with Orlune it can cut the internet. Close it while Orlune is on.'],
    ['menu_version', [], 'version %1$s'],
  ];
  for (const [key, args, want] of cases) assert.equal(page.T(key, ...args), want, `${key} ${args}`);
  page.run('STR.en.two_probe = "%2$s then %1$s, %1$d, %3$s and %s";');
  assert.equal(page.T('two_probe', 'a', 'b'), 'b then a, a, %3$s and a');
});

test('an argument is never read for placeholders itself', () => {
  assert.equal(page.T('rep_thanks_contact', 'x%s@y.ru'), "Thank you! We'll look into it and answer at x%s@y.ru.");
  assert.equal(page.T('pair_new_code_in', '%2$02d', 7), 'new code in %2$02d:07');
  assert.equal(page.T('menu_version', '$&$1'), 'version $&$1');
});

test('plural categories in Russian and English', () => {
  const ru = [[1, 'день'], [21, 'день'], [2, 'дня'], [3, 'дня'], [4, 'дня'], [22, 'дня'],
    [0, 'дней'], [5, 'дней'], [11, 'дней'], [12, 'дней'], [14, 'дней'], [111, 'дней'], [112, 'дней'], [101, 'день']];
  inLang('ru', () => {
    for (const [n, word] of ru) assert.equal(page.P('days', n), `${n} ${word}`, `ru ${n}`);
  });
  for (const [n, want] of [[1, '1 day'], [0, '0 days'], [2, '2 days']]) assert.equal(page.P('days', n), want);
});

// The text table: its file form (the native side parses it as JSON), its keys and the texts
// that other parts of the application rely on word for word.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SCRIPTS, SRC, readTable } from './load.mjs';
import { ICONS } from '../../build.mjs';

const { text, table } = readTable();

test('file form: one comment line, the assignment, strict JSON, nothing after the object', () => {
  const lines = text.split('\n');
  assert.match(lines[0], /^\/\/ /);
  assert.ok(!lines[0].includes('{'), 'the comment line holds no "{"');
  assert.equal(lines[1], 'window.STR = {');
  assert.ok(text.endsWith('};\n'));
  assert.equal(text.slice(text.lastIndexOf('}') + 1), ';\n');
  assert.deepEqual(Object.keys(table), ['en', 'ru']);
});

test('keys: lower-case words in ascending order, one per line; "ru" has all but app_name', () => {
  for (const lang of ['en', 'ru']) {
    const keys = Object.keys(table[lang]);
    for (const k of keys) assert.match(k, /^[a-z0-9]+(_[a-z0-9]+)*$/);
    assert.deepEqual(keys, [...keys].sort(), `${lang} keys sorted`);
  }
  assert.equal(Object.keys(table.en).length, 293);
  assert.deepEqual(Object.keys(table.ru), Object.keys(table.en).filter((k) => k !== 'app_name'));
  const keyLines = text.split('\n').filter((l) => /^ {4}"/.test(l));
  assert.equal(keyLines.length, 293 + 292);
});

test('the one plural entry has the forms of its language', () => {
  assert.deepEqual(table.en.days, { one: '%d day', other: '%d days' });
  assert.deepEqual(table.ru.days, { one: '%d день', few: '%d дня', many: '%d дней', other: '%d дня' });
  for (const lang of ['en', 'ru']) {
    for (const [k, v] of Object.entries(table[lang])) {
      if (k !== 'days') assert.equal(typeof v, 'string', `${lang}.${k}`);
    }
  }
});

test('texts the native side and other parts quote are exact', () => {
  const quoted = {
    app_name: ['Orlune VPN', undefined],
    win_connect: ['Connect', 'Подключить'],
    win_disconnect: ['Disconnect', 'Отключить'],
    win_open: ['Open Orlune', 'Открыть Orlune'],
    win_autostart: ['Start at login', 'Запускать при входе в систему'],
    win_quit: ['Quit Orlune', 'Выйти из Orlune'],
    state_disconnected: ['disconnected', 'отключено'],
    state_connecting: ['connecting…', 'подключение…'],
    state_connected: ['connected', 'подключено'],
    win_disconnecting: ['disconnecting…', 'отключение…'],
    win_direct: ['no server — internet goes directly, reconnecting…', 'нет связи с сервером — интернет напрямую, переподключаемся…'],
    win_no_service: ["The Orlune service isn't answering. Reinstall Orlune.", 'Служба Orlune не отвечает. Переустановите Orlune.'],
    win_interceptor: ['%s is running: together with Orlune it can cut the internet. Close it while Orlune is on.', 'Запущен %s: вместе с Orlune он может отключить интернет. Закройте его, пока работает Orlune.'],
    win_google_done: ['Done — go back to Orlune. You can close this tab.', 'Готово — вернитесь в Orlune. Эту вкладку можно закрыть.'],
    err_google_failed: ["Couldn't sign in with Google", 'Не получилось войти через Google'],
    sign_in: ['Sign in', 'Войти'],
    toast_signed_in: ["Done — you're signed in", 'Готово — вы вошли в аккаунт'],
    menu_version: ['version %1$s', 'версия %1$s'],
    sup_device: ['Device ID %1$s', 'ID устройства %1$s'],
    win_update_sub: ['version %1$s is available', 'доступна версия %1$s'],
    win_update_text: ['Version %1$s will be installed. The connection drops for a minute, then Orlune opens again.', 'Установится версия %1$s. Подключение прервётся на минуту, затем Orlune откроется снова.'],
    menu_bypass_own: ['your sites and apps: %1$d', 'свои сайты и приложения: %1$d'],
    menu_devices_up_to: ['up to %1$d per account', 'до %1$d на один аккаунт'],
    dev_remove_q: ['Remove %1$s?', 'Отключить %1$s?'],
    dev_seen_min: ['seen %1$d min ago', 'был в сети %1$d мин назад'],
    dev_seen_h: ['seen %1$d h ago', 'был в сети %1$d ч назад'],
    dev_seen_d: ['seen %1$d days ago', 'был в сети %1$d дн назад'],
    pair_new_code_in: ['new code in %1$d:%2$02d', 'новый код через %1$d:%2$02d'],
    pair_share_text: ['Sign-in code for Orlune VPN: %1$s. Valid for 2 minutes.', 'Код для входа в Orlune VPN: %1$s. Действует 2 минуты.'],
    pay_code_resend_in: ['Send again · %1$d:%2$02d', 'Отправить ещё раз · %1$d:%2$02d'],
    pay_code_sent_to: ['SENT TO %1$s', 'ОТПРАВИЛИ НА %1$s'],
    rep_thanks_contact: ["Thank you! We'll look into it and answer at %1$s.", 'Спасибо! Разберёмся и ответим на %1$s.'],
  };
  for (const [key, [en, ru]] of Object.entries(quoted)) {
    assert.equal(table.en[key], en, `en.${key}`);
    assert.equal(table.ru[key], ru, `ru.${key}`);
  }
  for (const key of ['dev_sign_in_why', 'faq_a_devices', 'pay_account_why']) {
    assert.ok(table.en[key].includes('%1$d') && table.ru[key].includes('%1$d'), key);
  }
});

test('both languages use the same placeholders and the typographic characters', () => {
  const placeholders = (s) => (s.match(/%(\d+\$)?0?\d*[sd]/g) || []).sort().join(' ');
  for (const [key, en] of Object.entries(table.en)) {
    if (typeof en !== 'string' || !(key in table.ru)) continue;
    assert.equal(placeholders(table.ru[key]), placeholders(en), `placeholders of ${key}`);
    for (const s of [en, table.ru[key]]) {
      assert.ok(!s.includes('...'), `${key}: "…" not three dots`);
      assert.ok(!/Wi-Fi/.test(s), `${key}: Wi‑Fi takes the non-breaking hyphen`);
      assert.ok(!s.includes(' - '), `${key}: a dash, not a hyphen`);
    }
    assert.ok(!/[«»]/.test(en), `${key}: English quotes are “”`);
    assert.ok(!/["“”]/.test(table.ru[key]), `${key}: Russian quotes are «»`);
  }
});

// Every text key the scripts name must be in the table: a mistyped key would show as itself.
// Names that look like keys but are not texts (commands, storage keys, fields, ids) are listed.
const NOT_TEXTS = new Set([
  'check_update', 'install_update', 'set_ru_direct', 'set_own_sites', 'open_url', 'open_window',
  'panel_height', 'core_status', 'core_log', 'os_version', 'device_model', 'clipboard_text',
  'google_sign_in',
  'seen_messages', 'island_opened', 'no_service', 'ru_direct', 'own_sites', 'no_connect',
  'max_devices', 'this_device', 'last_seen_at', 'expires_at', 'docs_site',
]);

test('every text key and icon the scripts name exists', () => {
  const missing = [];
  for (const name of SCRIPTS.filter((s) => s !== 'strings.js')) {
    const source = readFileSync(join(SRC, name), 'utf8');
    for (const [, word] of source.matchAll(/'([a-z][a-z0-9]*(?:_[a-z0-9]+)+)'/g)) {
      if (word.startsWith('ic_')) {
        if (!(word in ICONS)) missing.push(`${name}: icon ${word}`);
      } else if (!NOT_TEXTS.has(word) && !(word in table.en)) {
        missing.push(`${name}: ${word}`);
      }
    }
  }
  assert.deepEqual(missing, []);
});

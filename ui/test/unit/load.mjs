// Loads the page scripts into a fresh V8 context with a minimal window, so the pure parts
// (lookup, plural, normalisation, formats, models) can be called from node. The DOM is absent:
// start-up finds no #root and no bridge, draws nothing and waits.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

export const SRC = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');
export const SCRIPTS = ['strings.js', 'signin.js', 'devices.js', 'report.js', 'app.js'];

function memoryStorage() {
  const items = new Map();
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    removeItem: (k) => items.delete(k),
  };
}

export function loadPage({ language = 'en-US', view = 'main' } = {}) {
  const none = () => 0;
  const context = {
    console, Intl, JSON, Math, Date, Promise,
    navigator: { language, onLine: true },
    localStorage: memoryStorage(),
    document: {
      body: { dataset: { view } },
      getElementById: () => null,
      querySelector: () => null,
      querySelectorAll: () => [],
    },
    setTimeout: none, clearTimeout: none, setInterval: none, clearInterval: none, requestAnimationFrame: none,
    Node: class Node {},
  };
  context.window = context;
  vm.createContext(context);
  for (const name of SCRIPTS) {
    vm.runInContext(readFileSync(join(SRC, name), 'utf8'), context, { filename: name });
  }
  // Globals declared with let/const live in the script scope: reach them through code.
  context.run = (code) => vm.runInContext(code, context);
  context.setSnap = (s) => { context.__snap = s; vm.runInContext('snap = __snap', context); };
  context.setLang = (lang) => vm.runInContext(`LANG = ${JSON.stringify(lang)}`, context);
  return context;
}

export function readTable() {
  const text = readFileSync(join(SRC, 'strings.js'), 'utf8');
  return { text, table: JSON.parse(text.slice(text.indexOf('{'), text.lastIndexOf('}') + 1)) };
}

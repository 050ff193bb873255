#!/usr/bin/env node
// Assembles the front-end's asset folder, the one the application embeds and serves:
//   index.html, app.css and the scripts (from src/), panel.html (index.html with the panel view),
//   qrcode.js (qrcode-generator),
//   icons/*.svg (Lucide, redrawn at stroke width 1.5), fonts/*.ttf (Geist, Geist Mono, DSEG7)
//   and licenses/ with the notice of every bundled package.
// Usage: node build.mjs [--out DIR] [--settings FILE]
//   --out       the folder to write (default: ../build/ui-dist); it is emptied first
//   --settings  a JSON file with the support contacts and document addresses:
//               {"email", "telegram", "channel", "terms", "privacy", "docs_site"}; unset keys stay empty
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const HERE = dirname(fileURLToPath(import.meta.url));
const SRC = join(HERE, 'src');
const MODULES = join(HERE, 'node_modules');

// Page icon name -> Lucide icon.
export const ICONS = {
  ic_power: 'power', ic_menu: 'menu', ic_back: 'chevron-left', ic_chevron: 'chevron-right', ic_close: 'x',
  ic_check_circle: 'circle-check', ic_triangle_alert: 'triangle-alert', ic_activity: 'activity',
  ic_wrench: 'wrench', ic_lock: 'lock', ic_info: 'info', ic_gem: 'gem', ic_telegram: 'send',
  ic_user: 'user', ic_mail: 'mail', ic_refresh: 'refresh-cw', ic_devices: 'monitor-smartphone',
  ic_split: 'split', ic_bypass: 'route', ic_support: 'headset', ic_faq: 'circle-question-mark',
  ic_legal: 'scale', ic_dislike: 'thumbs-down', ic_megaphone: 'megaphone', ic_globe: 'globe', ic_plus: 'plus',
  ic_phone: 'smartphone', ic_laptop: 'laptop', ic_trash: 'trash-2', ic_alert: 'circle-alert', ic_copy: 'copy',
  ic_paste: 'clipboard-paste', ic_check: 'check',
};

// Asset font file -> file in its npm package.
export const FONTS = {
  'geist_regular.ttf': 'geist/dist/fonts/geist-sans/Geist-Regular.ttf',
  'geist_medium.ttf': 'geist/dist/fonts/geist-sans/Geist-Medium.ttf',
  'geist_semibold.ttf': 'geist/dist/fonts/geist-sans/Geist-SemiBold.ttf',
  'geist_mono_regular.ttf': 'geist/dist/fonts/geist-mono/GeistMono-Regular.ttf',
  'geist_mono_medium.ttf': 'geist/dist/fonts/geist-mono/GeistMono-Medium.ttf',
  'geist_mono_semibold.ttf': 'geist/dist/fonts/geist-mono/GeistMono-SemiBold.ttf',
  'dseg7_classic_bold.ttf': 'dseg/fonts/DSEG7-Classic/DSEG7Classic-Bold.ttf',
};

const LICENSES = {
  'geist-OFL.txt': 'geist/LICENSE.txt',
  'dseg-OFL.txt': 'dseg/DSEG-LICENSE.txt',
  'lucide-ISC.txt': 'lucide-static/LICENSE',
};

const SETTING_KEYS = ['channel', 'docs_site', 'email', 'privacy', 'telegram', 'terms'];

export function settingsLine(settings) {
  const values = {};
  for (const key of SETTING_KEYS) {
    const v = settings && settings[key];
    values[key] = typeof v === 'string' ? v : '';
  }
  return 'const SETTINGS = ' + JSON.stringify(values) + ';';
}

// The tray panel is the main page showing another view: one page in src/, written twice.
export function panelPage(index) {
  const marker = '<body data-view="main">';
  if (!index.includes(marker)) throw new Error('build: index.html has no main view body');
  return index.replace(marker, '<body data-view="panel">');
}

function fromModules(rel) {
  const path = join(MODULES, rel);
  if (!existsSync(path)) {
    throw new Error(`build: ${rel} is missing; run "npm ci" in ui/`);
  }
  return path;
}

// Lucide draws at stroke width 2; the design uses 1.5. The licence comment stays in each file.
export function redrawIcon(svg) {
  return svg.replace(/stroke-width="2"/g, 'stroke-width="1.5"');
}

export function build({ out, settings = {} }) {
  const target = resolve(out);
  rmSync(target, { recursive: true, force: true });
  mkdirSync(join(target, 'icons'), { recursive: true });
  mkdirSync(join(target, 'fonts'), { recursive: true });
  mkdirSync(join(target, 'licenses'), { recursive: true });

  for (const name of readdirSync(SRC)) {
    if (name === 'app.js') continue;
    cpSync(join(SRC, name), join(target, name), { recursive: true });
  }
  const app = readFileSync(join(SRC, 'app.js'), 'utf8');
  const pattern = /^const SETTINGS = .*;$/m;
  if (!pattern.test(app)) throw new Error('build: app.js has no SETTINGS line');
  writeFileSync(join(target, 'app.js'), app.replace(pattern, () => settingsLine(settings)));
  writeFileSync(join(target, 'panel.html'), panelPage(readFileSync(join(SRC, 'index.html'), 'utf8')));

  cpSync(fromModules('qrcode-generator/dist/qrcode.js'), join(target, 'qrcode.js'));
  for (const [name, lucide] of Object.entries(ICONS)) {
    const svg = readFileSync(fromModules(`lucide-static/icons/${lucide}.svg`), 'utf8');
    writeFileSync(join(target, 'icons', `${name}.svg`), redrawIcon(svg));
  }
  for (const [name, rel] of Object.entries(FONTS)) cpSync(fromModules(rel), join(target, 'fonts', name));
  for (const [name, rel] of Object.entries(LICENSES)) cpSync(fromModules(rel), join(target, 'licenses', name));
  writeFileSync(join(target, 'licenses', 'README.txt'), [
    'Bundled third-party files and their licences:',
    '  fonts/geist_*.ttf, fonts/geist_mono_*.ttf  Geist and Geist Mono (npm "geist"), SIL Open Font License 1.1: geist-OFL.txt',
    '  fonts/dseg7_classic_bold.ttf                DSEG7 Classic (npm "dseg"), SIL Open Font License 1.1: dseg-OFL.txt',
    '  icons/*.svg                                 Lucide icons (npm "lucide-static"), ISC licence: lucide-ISC.txt',
    '  qrcode.js                                   QR Code Generator (npm "qrcode-generator"), MIT licence (in its header)',
    '',
  ].join('\n'));
  return target;
}

function parseArgs(argv) {
  const args = { out: join(HERE, '..', 'build', 'ui-dist'), settings: {} };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--out') args.out = argv[++i];
    else if (argv[i] === '--settings') args.settings = JSON.parse(readFileSync(argv[++i], 'utf8'));
    else throw new Error(`build: unknown argument ${argv[i]}`);
  }
  return args;
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  try {
    const target = build(parseArgs(process.argv.slice(2)));
    console.log(`ui: assets written to ${target}`);
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
}

#!/usr/bin/env node
// Runs the front-end tests for CTest.
//   node test/run.mjs unit                      the pure scripts under node's test runner
//   node test/run.mjs pages [--work DIR] [--artifacts DIR]
//                                               the pages in headless Chromium: builds the asset
//                                               folder into DIR, serves it on loopback and writes
//                                               screenshots into the artifacts folder
// Exits 77 (CTest's skip code) when Chromium or the npm packages are not installed.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const SKIP = 77;
export const TEST_SETTINGS = {
  email: 'help@orlune.test', telegram: 'https://t.me/orlune_help', channel: 'https://t.me/orlune_news',
  terms: 'https://orlune.test/terms', privacy: 'https://orlune.test/privacy', docs_site: 'orlune.test',
};

function option(args, name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 ? resolve(args[i + 1]) : fallback;
}

function runTests(dir, env, extra = []) {
  const result = spawnSync(process.execPath, ['--test', ...extra, dir], { cwd: UI, stdio: 'inherit', env: { ...process.env, ...env } });
  return result.status === null ? 1 : result.status;
}

async function main() {
  const [mode, ...args] = process.argv.slice(2);
  if (mode === 'unit') return runTests(join('test', 'unit'), {});
  if (mode !== 'pages') {
    console.error('usage: run.mjs unit|pages [--work DIR] [--artifacts DIR]');
    return 2;
  }
  const chromium = process.env.ORLUNE_CHROMIUM || '/usr/bin/chromium';
  if (!existsSync(chromium)) {
    console.log(`skip: no Chromium at ${chromium}`);
    return SKIP;
  }
  if (!existsSync(join(UI, 'node_modules', 'playwright-core'))) {
    console.log('skip: ui/node_modules is missing (scripts/setup.sh runs "npm ci" in ui/)');
    return SKIP;
  }
  const work = option(args, '--work', join(UI, '..', 'build', 'ui-test'));
  const artifacts = option(args, '--artifacts', join(UI, '..', 'build', 'ui-artifacts'));
  mkdirSync(artifacts, { recursive: true });
  const { build } = await import('../build.mjs');
  const dist = build({ out: join(work, 'dist') });
  const distContacts = build({ out: join(work, 'dist-contacts'), settings: TEST_SETTINGS });
  return runTests(join('test', 'pages'), {
    ORLUNE_CHROMIUM: chromium,
    ORLUNE_UI_DIST: dist,
    ORLUNE_UI_DIST_CONTACTS: distContacts,
    ORLUNE_UI_ARTIFACTS: artifacts,
  }, ['--test-concurrency=2']);
}

process.exitCode = await main();

// Browser test rig: a fresh loopback host per test file on a temporary XDG_DATA_HOME, and Debian's
// chromium driven by playwright-core. No request leaves the machine: loopback requests go through,
// the CDN libraries are answered from the npm copies (or held, or refused, as a test asks), images
// from elsewhere get a 1-pixel PNG (map tiles a transparent one), and everything else is aborted.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD = process.env.ARDENO_BUILD ?? path.join(ROOT, 'build/release');
export const DEV_BIN = path.join(BUILD, 'ardeno-dev');
export const ARTIFACTS = path.join(ROOT, 'tests/e2e/artifacts');
export const CHROMIUM = process.env.ARDENO_CHROMIUM ?? '/usr/bin/chromium';

const CHROMIUM_FLAGS = [
  '--no-sandbox', // tests run as root here
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const ONE_PIXEL_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

// The map's tile servers: their tiles come back blank, so the map's own background shows.
const TILE_HOSTS = /(^|\.)(tile\.openstreetmap\.org|server\.arcgisonline\.com|tile\.opentopomap\.org)$/;
const BLANK_TILE = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=', 'base64');

const CONTENT_TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

// ---- helper programs -------------------------------------------------------------------------------

// The path of a program the tests start (a path, or a name looked up on PATH). A missing one fails
// the test at once with its name, instead of leaving it to wait for output that never comes.
export function helperProgram(program) {
  const candidates = program.includes('/') ? [program]
    : (process.env.PATH ?? '').split(':').filter((d) => d !== '').map((d) => path.join(d, program));
  for (const file of candidates) {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      if (fs.statSync(file).isFile()) return file;
    } catch { /* not this one */ }
  }
  throw new Error(`missing helper program: ${program}` + (program.includes('/') ? '' : ' (not on PATH)') +
    (program.startsWith(BUILD) ? '; build it with scripts/build' : ''));
}

// ---- the loopback host ----------------------------------------------------------------------------

// wrapper: a command line the host runs under (for example a tracer that slows chosen system calls);
// the host then gets its own process group, so stopping it also ends what the wrapper started.
export async function startHost({ extraEnv = {}, wrapper = null } = {}) {
  helperProgram(DEV_BIN);
  if (wrapper) helperProgram(wrapper[0]);
  const xdg = fs.mkdtempSync(path.join(os.tmpdir(), 'ardeno-e2e-'));
  const token = crypto.randomBytes(16).toString('hex');
  const argv = wrapper ? [...wrapper, DEV_BIN, '--port', '0'] : [DEV_BIN, '--port', '0'];
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, XDG_DATA_HOME: xdg, ARDENO_DEV_TOKEN: token, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: wrapper !== null,
  });
  const signal = (sig) => {
    try {
      if (wrapper) process.kill(-child.pid, sig);
      else child.kill(sig);
    } catch { /* already gone */ }
  };
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('ardeno-dev gave no address in 20 s\n' + stderr)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^ARDENO_DEV (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/m);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`ardeno-dev exited ${code}\n${stderr}`)); });
    child.on('error', (e) => { clearTimeout(timer); reject(new Error(`${argv[0]}: ${e.message}`)); });
  });
  const origin = new URL(url).origin;

  async function request(method, p, body) {
    const resp = await fetch(origin + p, {
      method,
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await resp.text();
    if (!resp.ok) throw new Error(`${method} ${p}: HTTP ${resp.status} ${text}`);
    return JSON.parse(text);
  }

  // The host keeps its call log only when asked; the tests read it.
  await request('POST', '/__test/calls/record', {});

  return {
    url, origin, token, xdg,
    stderr: () => stderr,
    emit: (event, payload) => request('POST', '/__test/emit', { event, payload }),
    queueDialog: (kind, answer) => request('POST', '/__test/dialog', { kind, answer }),
    calls: async () => (await request('GET', '/__test/calls')).v,
    clearCalls: () => request('POST', '/__test/calls/clear', {}),
    invoke: (cmd, args = {}) => request('POST', '/ipc/' + cmd, args),
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        signal('SIGTERM');
        await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))]);
        if (child.exitCode === null) signal('SIGKILL');
      }
      fs.rmSync(xdg, { recursive: true, force: true });
    },
  };
}

// ---- the browser ----------------------------------------------------------------------------------

// cdn: 'serve' answers from node_modules, 'hang' never answers, 'abort' refuses.
export async function openBrowser({ cdn = 'serve' } = {}) {
  helperProgram(CHROMIUM);
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ardeno-chromium-'));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1400, height: 900 },
  });
  const blocked = [];
  const held = [];
  await context.route('**/*', async (route) => {
    const req = route.request();
    const u = new URL(req.url());
    if (u.hostname === '127.0.0.1') return route.fallback();
    if (u.hostname === 'cdn.jsdelivr.net') {
      if (cdn === 'hang') { held.push(route); return; }
      if (cdn === 'serve') {
        const file = npmCopy(u.pathname);
        if (file) {
          return route.fulfill({
            status: 200,
            headers: { 'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream', 'Access-Control-Allow-Origin': '*' },
            body: fs.readFileSync(file),
          });
        }
      }
    } else if (req.resourceType() === 'image') {
      const body = TILE_HOSTS.test(u.hostname) ? BLANK_TILE : ONE_PIXEL_PNG;
      return route.fulfill({ status: 200, headers: { 'Content-Type': 'image/png' }, body });
    }
    blocked.push(req.url());
    return route.abort('blockedbyclient');
  });

  return {
    context,
    blocked,
    async newPage() {
      const page = await context.newPage();
      page.consoleErrors = [];
      page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
      page.on('pageerror', (e) => page.consoleErrors.push(String(e)));
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(userDir, { recursive: true, force: true });
    },
  };
}

// "/npm/leaflet@1.9.4/dist/leaflet.js" -> node_modules/leaflet/dist/leaflet.js, for the pinned versions only.
function npmCopy(pathname) {
  const m = pathname.match(/^\/npm\/((?:@[^/]+\/)?[^@/]+)@([^/]+)\/(.+)$/);
  if (!m) return null;
  const [, name, version, rest] = m;
  const dir = path.join(ROOT, 'node_modules', name);
  try {
    const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
    if (pkg.version !== version) return null;
  } catch {
    return null;
  }
  const file = path.join(dir, rest);
  return file.startsWith(dir + path.sep) && fs.existsSync(file) ? file : null;
}

// Answers chosen commands in the browser, standing in for command bodies that are not part of this
// build yet. answers: name -> value, or (args) => value, or { error: text }.
export async function fakeCommands(page, answers) {
  await page.route(/\/ipc\/([a-z_]+)$/, async (route) => {
    const name = new URL(route.request().url()).pathname.slice('/ipc/'.length);
    if (!Object.hasOwn(answers, name)) return route.fallback();
    let a = answers[name];
    if (typeof a === 'function') a = a(JSON.parse(route.request().postData() || '{}'));
    const body = a && typeof a === 'object' && 'error' in a ? { ok: false, e: a.error } : { ok: true, v: a ?? null };
    return route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  });
}

// Records the page's calls of one command (name) or shell function ('shell:name') with their arguments and times.
export function recordCalls(page, name) {
  const seen = [];
  const wanted = name.startsWith('shell:') ? '/shell/' + name.slice(6) : '/ipc/' + name;
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.hostname === '127.0.0.1' && u.pathname === wanted) {
      seen.push({ at: Date.now(), args: JSON.parse(req.postData() || '{}') });
    }
  });
  return seen;
}

// Opens the page from the host and waits for its start-up to finish. `fakes` as for fakeCommands.
export async function openPage(browser, host, fakes = null) {
  const page = await browser.newPage();
  if (fakes) await fakeCommands(page, fakes);
  await page.goto(host.url, { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('body[data-started="true"]', { timeout: 10000 });
  return page;
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until check() answers true (it may be async), polling; several seconds, since a busy machine
// is slow, not wrong. Fails with `what` when the time is up.
export async function until(check, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(25);
  }
}

// Notes, in the page, each command's answer once the page's own code has had it: the answer is read,
// and one task later, when every promise handler chained on it has run, its name and arguments join
// window.__answered. answered() waits for one; a late answer a test released is then known to be in.
export async function noteAnswers(page) {
  await page.evaluate(() => {
    if (window.__answered) return;
    window.__answered = [];
    const plain = window.fetch;
    window.fetch = async (input, init) => {
      const resp = await plain(input, init);
      const m = /\/ipc\/([a-z_]+)$/.exec(String(input));
      if (!m) return resp;
      const read = resp.json.bind(resp);
      resp.json = async () => {
        try {
          return await read();
        } finally {
          setTimeout(() => window.__answered.push({ name: m[1], args: JSON.parse(init?.body || '{}') }), 0);
        }
      };
      return resp;
    };
  });
}

export async function answered(page, name, check = () => true) {
  await until(async () => (await page.evaluate(() => window.__answered)).some((a) => a.name === name && check(a.args)),
    `the page to have the answer to ${name}`);
}

// Notes every text the elements matching `selector` show from now on, so a line that the next state
// replaces soon (a status a dialog shows just before it closes) is still seen. Returns a function
// that waits until `text` has been shown.
export async function watchTexts(page, selector) {
  const key = await page.evaluate((sel) => {
    window.__texts ??= [];
    const seen = [];
    window.__texts.push(seen);
    const note = () => {
      for (const el of document.querySelectorAll(sel)) if (!seen.includes(el.textContent)) seen.push(el.textContent);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
    return window.__texts.length - 1;
  }, selector);
  const seen = () => page.evaluate((k) => window.__texts[k], key);
  return async (text, ms) => {
    try {
      await until(async () => (await seen()).includes(text), `"${text}" in ${selector}`, ms);
    } catch (e) {
      throw new Error(`${e.message}; it showed ${JSON.stringify(await seen())}`);
    }
  };
}

// ---- a harness page for the page's own building blocks --------------------------------------------

// Serves, on a loopback address that never reaches the network, a page holding the real style sheet
// and the page's modules as the page itself loads them; an entry module imports the named `modules`
// and exposes `names` from them on window.T.
export async function openHarness(browser, modules, names) {
  const page = await browser.newPage();
  const css = fs.readdirSync(path.join(ROOT, 'web/css')).sort()
    .map((f) => fs.readFileSync(path.join(ROOT, 'web/css', f), 'utf8')).join('\n');
  const entry = modules.map((f, i) => `import * as m${i} from './${f}';\n`).join('') +
    `const all = { ${modules.map((_, i) => `...m${i}`).join(', ')} };\n` +
    `window.T = { ${names.map((n) => `${n}: all.${n}`).join(', ')} };\n`;
  const files = {
    '/harness/index.html': ['text/html', '<!DOCTYPE html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/harness/styles.css"></head><body><script type="module" src="/harness/harness-entry.js"></script></body></html>'],
    '/harness/styles.css': ['text/css', css],
    '/harness/harness-entry.js': ['text/javascript', entry],
  };
  await page.route('http://127.0.0.1:9/harness/**', (route) => {
    const p = new URL(route.request().url()).pathname;
    // A module of the page by its path in web/src, as its importers name it (base/html.js).
    const module = /^\/harness\/((?:[\w-]+\/)*[\w-]+\.js)$/.exec(p);
    const f = files[p] ?? (module && fs.existsSync(path.join(ROOT, 'web/src', module[1]))
      ? ['text/javascript', fs.readFileSync(path.join(ROOT, 'web/src', module[1]), 'utf8')] : null);
    return f ? route.fulfill({ status: 200, headers: { 'Content-Type': f[0] }, body: f[1] }) : route.abort();
  });
  await page.goto('http://127.0.0.1:9/harness/index.html');
  await page.waitForFunction(() => window.T !== undefined);
  return page;
}

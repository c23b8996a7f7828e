// Shared set-up for the page tests: dist/ served from 127.0.0.1 under a ".localhost"
// host, Debian's chromium driven by playwright-core, and the program's two injected
// scripts added before every page script behind a recording stand-in for the shell's IPC.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const DIST = path.join(ROOT, 'dist');
const SCRIPTS = path.join(ROOT, 'native/src/main');

// Stand-ins for the configured addresses that the program writes into the add-on.
export const QB = 'https://site.example';
export const HOME = 'https://home.example/';
// What the program of this build writes into the add-on: its desktop's row of words and
// the tools folder's place for a user with the default data folder.
export const LINUX = { desktop: 'linux', dataPlace: '.local › share › ', videoPlace: 'Videos › ' };

const TYPES = { '.html': 'text/html; charset=utf-8', '.png': 'image/png', '.js': 'text/javascript' };

// Serves dist/ and records every request; routes[path] may answer a request itself.
export async function startServer() {
  const requests = [];
  const routes = {};
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      requests.push({ method: req.method, path: url.pathname, search: url.search, headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8') });
      res.setHeader('Access-Control-Allow-Origin', '*');
      if (routes[url.pathname]) return routes[url.pathname](req, res);
      const file = path.join(DIST, path.normalize(decodeURIComponent(url.pathname)));
      if (!file.startsWith(DIST) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        return res.end('missing');
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(fs.readFileSync(file));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    requests, routes, port,
    origin: `http://kelvo.localhost:${port}`,   // the local origin as the scripts see it
    other: `http://127.0.0.1:${port}`,          // the same server under another origin
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// The same launch on every Node version. Shared memory goes to the temporary folder
// instead of /dev/shm, which many containers keep at 64 MB, too little for a renderer.
export const BROWSER_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
  '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--host-resolver-rules=MAP * 127.0.0.1'];

export async function launchBrowser() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-page-'));
  const context = await chromium.launchPersistentContext(dataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: BROWSER_ARGS,
    viewport: { width: 1280, height: 900 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Records {command, args} of every call; answers with window.__ipcAnswer(command, args)
// when a test set one, else with a promise of null.
const IPC_STAND_IN = `(function () {
  var calls = [];
  window.__ipcCalls = calls;
  window.__kelvoIpc = {
    invoke: function (command, args) {
      calls.push({command: command, args: JSON.parse(JSON.stringify(args === undefined ? null : args))});
      return window.__ipcAnswer ? window.__ipcAnswer(command, args) : Promise.resolve(null);
    }
  };
})();`;

export function injectedScripts(edition = LINUX) {
  const shim = fs.readFileSync(path.join(SCRIPTS, 'bridge_shim.js'), 'utf8');
  const addon = fs.readFileSync(path.join(SCRIPTS, 'windows_addon.js'), 'utf8')
    .replaceAll('__KELVO_QB__', QB).replaceAll('__KELVO_HOME__', HOME)
    .replaceAll('__KELVO_DESKTOP__', edition.desktop)
    .replaceAll("'__KELVO_DATA_PLACE__'", () => JSON.stringify(edition.dataPlace))
    .replaceAll("'__KELVO_VIDEO_PLACE__'", () => JSON.stringify(edition.videoPlace));
  return { shim, addon };
}

// A new page with, in this order: `before` (a test's own set-up), the IPC stand-in,
// bridge_shim and windows_addon (filled in for `edition`). One init script keeps that order fixed.
export async function openPage(context, url,
  { before = '', ipc = true, shim = true, addon = true, edition = LINUX } = {}) {
  const s = injectedScripts(edition);
  const parts = [before, ipc ? IPC_STAND_IN : '', shim ? s.shim : '', addon ? s.addon : ''];
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.errors = errors;
  await page.addInitScript({ content: parts.filter(Boolean).join('\n;\n') });
  if (url) await page.goto(url);
  return page;
}

// A few pages reused across cases: each use loads url afresh (a new page costs
// far more than a navigation) and hands the page to fn.
export function pagePool(context, url, options = {}, size = 4) {
  const idle = [];
  const waiting = [];
  let made = 0;
  async function acquire() {
    if (idle.length) return idle.pop();
    if (made < size) {
      made++;
      return openPage(context, null, options);
    }
    return new Promise((resolve) => waiting.push(resolve));
  }
  function release(page) {
    const next = waiting.shift();
    if (next) next(page);
    else idle.push(page);
  }
  return async function use(fn) {
    const page = await acquire();
    try {
      page.errors.length = 0;
      await page.goto(url);
      return await fn(page);
    } finally {
      release(page);
    }
  };
}

// One server and one browser for a test file: env.server, env.browser, env.url (the
// page at pagePath) and env.pool (pages reused on env.url with the given scripts).
export function useBrowser(pagePath, { scripts = {}, routes = {} } = {}) {
  const env = {};
  before(async () => {
    env.server = await startServer();
    Object.assign(env.server.routes, routes);
    env.browser = await launchBrowser();
    env.url = `${env.server.origin}${pagePath}`;
    env.pool = pagePool(env.browser.context, env.url, scripts);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// A route that answers with this HTML page.
export const htmlPage = (html) => (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(html);
};

export const ipcCalls = (page) => page.evaluate(() => window.__ipcCalls);

// Hands text to the page exactly as the program does: window.kelvoTask(text).
export async function sendLines(page, ...chunks) {
  await page.evaluate((cs) => { for (const c of cs) window.kelvoTask(c); }, chunks);
}

// What the user sees of a run: status, its class, secondary text, bar and list rows.
export function pageView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const bar = $('bar');
    return {
      status: $('st').textContent,
      err: $('st').classList.contains('err'),
      secondary: $('sp').textContent,
      bar: bar.classList.contains('ind') ? 'ind' : bar.firstElementChild.style.width,
      progHidden: $('prog').hidden,
      busy: $('go').disabled,
      rows: [...document.querySelectorAll('#list .it')].map((r) => ({
        name: r.querySelector('.n').textContent,
        kind: r.querySelector('.k').textContent,
        buttons: [...r.querySelectorAll('button')].map((b) => b.textContent),
      })),
      emptyHidden: $('empty').hidden,
    };
  });
}

export function screenshotDir() {
  const dir = process.env.KELVO_SCREENSHOT_DIR || path.join(ROOT, 'build', 'page-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The two injected scripts: the message handler of bridge_shim, and the links,
// window.open and fetch of windows_addon, on a page of the local origin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, htmlPage, openPage, ipcCalls, injectedScripts, QB } from './support/harness.mjs';

// Paths the network answers itself, with the method it saw.
const NETWORK = ['/apix', '/API/x', '/kelvo-downloader/api/x', '/api/other-origin', '/api/no-ipc'];
const env = useBrowser('/kelvo-downloader/fixture.html', { routes: {
  '/kelvo-downloader/fixture.html': htmlPage('<!doctype html><meta charset="utf-8"><title>fixture</title><body><p>leer</p></body>'),
  ...Object.fromEntries(NETWORK.map((p) => [p, (req, res) => res.end(`net ${req.method}`)])),
} });
const pool = (fn) => env.pool(fn);

test('bridge_shim forwards every message unchanged and returns the IPC promise', () => pool(async (page) => {
  const r = await page.evaluate(async () => {
    const msg = { t: 'run', args: ['get', 'https://v.example/1', 'fcp'], extra: { n: [1, null, 'ü'] } };
    const p = window.webkit.messageHandlers.kelvo.postMessage(msg);
    window.__ipcAnswer = () => Promise.reject('abgelehnt');
    let rejected;
    try { await window.webkit.messageHandlers.kelvo.postMessage(5); } catch (e) { rejected = e; }
    return {
      isPromise: p instanceof Promise, value: await p, rejected, flag: window.__kelvoBridge,
      shape: [Object.keys(window.webkit), Object.keys(window.webkit.messageHandlers),
        Object.keys(window.webkit.messageHandlers.kelvo)],
    };
  });
  assert.deepEqual(r, { isPromise: true, value: null, rejected: 'abgelehnt', flag: 1,
    shape: [['messageHandlers'], ['kelvo'], ['postMessage']] });
  assert.deepEqual(await ipcCalls(page), [
    { command: 'kelvo_bridge', args: { msg: { t: 'run', args: ['get', 'https://v.example/1', 'fcp'], extra: { n: [1, null, 'ü'] } } } },
    { command: 'kelvo_bridge', args: { msg: 5 } },
  ]);
}));

test('bridge_shim never throws when the invoke function is missing or throws', () => pool(async (page) => {
  const r = await page.evaluate(() => {
    const post = (m) => window.webkit.messageHandlers.kelvo.postMessage(m);
    const missing = (delete window.__kelvoIpc, post({ t: 'cancel' }));
    window.__kelvoIpc = { invoke() { throw new Error('kaputt'); } };
    return [missing, post({ t: 'cancel' })];
  });
  assert.deepEqual(r, [undefined, undefined]);
}));

test('bridge_shim leaves an existing handler interface alone', async (t) => {
  const cases = [
    ['an interface with messageHandlers', 'window.webkit = { messageHandlers: { other: 1 } };', false],
    ['an object without messageHandlers', 'window.webkit = { foo: 1 };', true],
    ['an object with a falsy messageHandlers', 'window.webkit = { messageHandlers: 0 };', true],
  ];
  for (const [name, setUp, replaced] of cases) {
    await t.test(name, async () => {
      const page = await openPage(env.browser.context, env.url, { before: setUp });
      const r = await page.evaluate(() => ({
        kelvo: typeof (window.webkit.messageHandlers && window.webkit.messageHandlers.kelvo),
        keys: Object.keys(window.webkit), flag: window.__kelvoBridge,
      }));
      assert.deepEqual(r, replaced
        ? { kelvo: 'object', keys: ['messageHandlers'], flag: 1 }
        : { kelvo: 'undefined', keys: ['messageHandlers'], flag: undefined });
      await page.close();
    });
  }
});

test('windows_addon runs once per document', () => pool(async (page) => {
  const { addon } = injectedScripts();
  const r = await page.evaluate((src) => {
    const before = [window.open, window.fetch, window.__kelvoWin];
    (0, eval)(src);
    return {
      same: before[0] === window.open && before[1] === window.fetch, flag: before[2],
      styles: [...document.head.querySelectorAll('style')].filter((s) => s.textContent.includes('ovspin')).length,
    };
  }, addon);
  assert.deepEqual(r, { same: true, flag: 1, styles: 1 });
}));

// href -> the address handed to the browser, or null when the window handles the link.
const LINKS = [
  ['https://other.example/x?y=1#z', 'https://other.example/x?y=1#z'],
  ['HTTP://Other.Example/a b', 'http://other.example/a%20b'],
  ['//other.example/p', 'http://other.example/p'],
  ['http://127.0.0.1:9/', 'http://127.0.0.1:9/'],
  ['http://mylocalhost/', 'http://mylocalhost/'],
  ['http://localhost.example/', 'http://localhost.example/'],
  ['http://localhost:9/x', null],
  ['https://LOCALHOST/', null],
  ['http://kelvo.localhost/x', null],
  ['https://a.b.localhost/', null],
  ['relative/page.html', null],
  ['/absolute', null],
  ['?q=1', null],
  ['#top', null],
  ['mailto:a@b.example', null],
  ['tel:+4912345', null],
  ['javascript:void(0)', null],
  ['data:text/html,x', null],
  ['ftp://other.example/f', null],
  ['http://[::1', null],
];

// Clicks a span inside <a href>; the page's own window listener records the event and
// keeps the window where it is.
function clickLink(page, href, download = false) {
  return page.evaluate(([h, d]) => {
    const a = document.createElement('a');
    a.setAttribute('href', h);
    if (d) a.setAttribute('download', '');
    const span = document.createElement('span');
    span.textContent = 'link';
    a.appendChild(span);
    document.body.appendChild(a);
    let seen = null;
    window.addEventListener('click', (e) => { seen = e.defaultPrevented; e.preventDefault(); }, { once: true });
    span.click();
    a.remove();
    return seen;
  }, [href, download]);
}

test('link clicks: external web links go to the browser, everything else stays', () => pool(async (page) => {
  for (const [href, opened] of LINKS) {
    const before = (await ipcCalls(page)).length;
    const prevented = await clickLink(page, href);
    const calls = (await ipcCalls(page)).slice(before);
    assert.deepEqual([prevented, calls], opened
      ? [true, [{ command: 'opener|open_url', args: { url: opened } }]]
      : [false, []], href);
  }
  assert.deepEqual(page.errors, []);
}));

test('a link with a download attribute is not taken over', () => pool(async (page) => {
  assert.equal(await clickLink(page, 'https://other.example/file.mp4', true), false);
  assert.deepEqual(await ipcCalls(page), []);
}));

test('a real click on an external link keeps the window on its page', () => pool(async (page) => {
  await page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend', '<a id="l" href="https://other.example/">weg</a>');
  });
  await page.click('#l');
  assert.equal(page.url(), env.url);
  assert.deepEqual(await ipcCalls(page), [{ command: 'opener|open_url', args: { url: 'https://other.example/' } }]);
}));

const RECORD_OPEN = `window.opened = [];
window.open = function () { window.opened.push({ self: this === window, args: [].slice.call(arguments) }); return 'previous'; };`;

test('window.open: external addresses go to the browser, others to the previous function', async () => {
  const page = await openPage(env.browser.context, env.url, { before: RECORD_OPEN });
  const r = await page.evaluate(() => [
    window.open('https://other.example/a', 'name', 'width=1'),
    window.open('/local', '_blank'),
    window.open('about:blank'),
    window.open(),
    window.open('mailto:x@y.example'),
  ]);
  assert.deepEqual(r, [null, 'previous', 'previous', 'previous', 'previous']);
  assert.deepEqual(await page.evaluate(() => window.opened), [
    { self: true, args: ['/local', '_blank'] },
    { self: true, args: ['about:blank'] },
    { self: true, args: [] },
    { self: true, args: ['mailto:x@y.example'] },
  ]);
  assert.deepEqual(await ipcCalls(page), [{ command: 'opener|open_url', args: { url: 'https://other.example/a' } }]);
  await page.close();
});

test('fetch of a site function is relayed through qb_fetch and answered from its reply', () => pool(async (page) => {
  const r = await page.evaluate(async () => {
    window.__ipcAnswer = () => Promise.resolve({ status: 201,
      headers: { 'content-type': 'application/json', 'x-a': '1' }, body: btoa('{"ok":true}') });
    const res = await fetch('/api/items?q=1&r=%20#frag',
      { method: 'post', body: 'hallo', headers: { 'X-Mixed-Case': 'Wert', accept: 'a' } });
    return { status: res.status, type: res.headers.get('Content-Type'), xa: res.headers.get('x-a'), text: await res.text() };
  });
  assert.deepEqual(r, { status: 201, type: 'application/json', xa: '1', text: '{"ok":true}' });
  assert.deepEqual(await ipcCalls(page), [{ command: 'qb_fetch', args: {
    url: `${QB}/api/items?q=1&r=%20`, method: 'POST', body: 'hallo', headers: { 'x-mixed-case': 'Wert', accept: 'a' },
  } }]);
}));

// A fetch call (as page source) -> the FetchRequest that qb_fetch receives.
const TAKEOVERS = [
  ["fetch('/.netlify/functions/f')", { url: `${QB}/.netlify/functions/f`, method: 'GET', body: null, headers: {} }],
  ["fetch(location.origin + '/api/abs?')", { url: `${QB}/api/abs`, method: 'GET', body: null, headers: {} }],
  ["fetch(new URL('/api/u', location.href))", { url: `${QB}/api/u`, method: 'GET', body: null, headers: {} }],
  ["fetch('/api/x', { method: 'PUT', body: '' })", { url: `${QB}/api/x`, method: 'PUT', body: '', headers: {} }],
  ["fetch('/api/x', { method: 'POST', body: new Uint8Array([1, 2]) })", { url: `${QB}/api/x`, method: 'POST', body: null, headers: {} }],
  ["fetch('/api/x', { method: 'POST', body: new FormData() })", { url: `${QB}/api/x`, method: 'POST', body: null, headers: {} }],
  ["fetch(new Request(location.origin + '/api/r', { method: 'PUT', headers: { 'X-R': '1' }, body: 'b' }))",
    { url: `${QB}/api/r`, method: 'PUT', body: null, headers: {} }],
  ["fetch(new Request(location.origin + '/api/r', { method: 'DELETE' }), { headers: { 'X-I': '2' } })",
    { url: `${QB}/api/r`, method: 'DELETE', body: null, headers: { 'x-i': '2' } }],
  ["fetch('/api/x', { headers: [['X-A', '1'], ['x-a', '2']] })", { url: `${QB}/api/x`, method: 'GET', body: null, headers: { 'x-a': '1, 2' } }],
  ["fetch('/api/x', { headers: 'kaputt' })", { url: `${QB}/api/x`, method: 'GET', body: null, headers: {} }],
  ["fetch('/kelvo-downloader/../api/dots')", { url: `${QB}/api/dots`, method: 'GET', body: null, headers: {} }],
];

test('what a relayed fetch sends', () => pool(async (page) => {
  for (const [call, request] of TAKEOVERS) {
    const before = (await ipcCalls(page)).length;
    const status = await page.evaluate(async (src) => {
      window.__ipcAnswer = () => Promise.resolve({ status: 200, headers: {}, body: '' });
      return (await (0, eval)(src)).status;
    }, call);
    assert.equal(status, 200, call);
    assert.deepEqual((await ipcCalls(page)).slice(before), [{ command: 'qb_fetch', args: request }], call);
  }
}));

test('replies: bytes, empty bodies and replies a Response cannot carry', () => pool(async (page) => {
  const r = await page.evaluate(async () => {
    const answer = (reply) => { window.__ipcAnswer = () => (typeof reply === 'string' ? Promise.reject(reply) : Promise.resolve(reply)); };
    const outcome = async () => {
      try {
        const res = await fetch('/api/r');
        return { status: res.status, bytes: [...new Uint8Array(await res.arrayBuffer())] };
      } catch (e) {
        return { rejected: typeof e === 'string' ? e : e.name };
      }
    };
    const all = Array.from({ length: 256 }, (_, i) => i);
    const out = {};
    answer({ status: 200, headers: {}, body: btoa(String.fromCharCode(...all)) });
    out.binary = await outcome();
    answer({ status: 404, headers: {}, body: '' });
    out.notFound = await outcome();
    answer({ status: 204, headers: {}, body: '' });
    out.noContent = await outcome();
    answer({ status: 700, headers: {}, body: '' });
    out.badStatus = await outcome();
    answer({ status: 200, headers: {}, body: '***' });
    out.badBase64 = await outcome();
    answer({ status: 200, headers: { 'bad name': 'x' }, body: '' });
    out.badHeader = await outcome();
    answer('nicht erlaubt');
    out.refused = await outcome();
    out.binaryOk = out.binary.bytes.length === 256 && out.binary.bytes.every((b, i) => b === i);
    delete out.binary;
    return out;
  });
  assert.deepEqual(r, {
    binaryOk: true,
    notFound: { status: 404, bytes: [] },
    noContent: { rejected: 'TypeError' },
    badStatus: { rejected: 'RangeError' },
    badBase64: { rejected: 'InvalidCharacterError' },
    badHeader: { rejected: 'TypeError' },
    refused: { rejected: 'nicht erlaubt' },
  });
}));

test('relayed fetches under way at once each get their own reply', () => pool(async (page) => {
  const r = await page.evaluate(async () => {
    const pending = [];
    window.__ipcAnswer = (c, a) => new Promise((resolve) => pending.push(() => resolve({ status: 200, headers: {}, body: btoa(a.url) })));
    const first = fetch('/api/eins').then((x) => x.text());
    const second = fetch('/api/zwei').then((x) => x.text());
    pending[1]();
    pending[0]();
    return Promise.all([first, second]);
  });
  assert.deepEqual(r, [`${QB}/api/eins`, `${QB}/api/zwei`]);
}));

test('other requests reach the network unchanged', () => pool(async (page) => {
  const r = await page.evaluate(async (other) => {
    const text = (p, init) => fetch(p, init).then((x) => x.text());
    return [
      await text('/apix', { method: 'POST', body: 'roh', headers: { 'X-T': 'eins' } }),
      await text('/API/x'),
      await text('api/x'),
      await text(`${other}/api/other-origin`),
    ];
  }, env.server.other);
  assert.deepEqual(r, ['net POST', 'net GET', 'net GET', 'net GET']);
  assert.deepEqual(await ipcCalls(page), []);
  const post = env.server.requests.find((q) => q.path === '/apix');
  assert.deepEqual([post.method, post.body, post.headers['x-t']], ['POST', 'roh', 'eins']);
  assert.ok(env.server.requests.some((q) => q.path === '/kelvo-downloader/api/x'));
}));

test('a fetch that fails before the relay is asked goes to the previous fetch', () => pool(async (page) => {
  const r = await page.evaluate(async () => {
    const saved = window.__kelvoIpc;
    delete window.__kelvoIpc;
    const noIpc = await fetch('/api/no-ipc').then((x) => x.text());
    window.__kelvoIpc = saved;
    let badUrl;
    try { await fetch('http://[kaputt'); } catch (e) { badUrl = e.name; }
    // Not a text: the relay refuses it, the previous fetch reads it as "PATCH".
    const badMethod = await fetch('/api/no-ipc', { method: ['PATCH'] }).then((x) => x.text());
    return { noIpc, badUrl, badMethod };
  });
  assert.deepEqual(r, { noIpc: 'net GET', badUrl: 'TypeError', badMethod: 'net PATCH' });
  assert.deepEqual(await ipcCalls(page), []);
}));

// The downloader page's own controls: start page, link check, "Laden", formats,
// "Abbrechen", "Einsetzen". The page runs with the IPC stand-in and bridge_shim only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, htmlPage, openPage, sendLines, pageView, ipcCalls, ROOT } from './support/harness.mjs';

// The program answers every unknown path with the start page, at that path.
const startPage = htmlPage(fs.readFileSync(path.join(ROOT, 'dist/index.html'), 'utf8'));
const env = useBrowser('/kelvo-downloader/index.html', { scripts: { addon: false }, routes: {
  '/': startPage, '/kelvo-parcel/index.html': startPage, '/a/b/c': startPage,
} });
const pool = (fn) => env.pool(fn);

const posted = async (page) => (await ipcCalls(page)).map((c) => {
  assert.equal(c.command, 'kelvo_bridge');
  return c.args.msg;
});
const focused = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

test('the start page replaces itself with the downloader page, from any depth', async (t) => {
  for (const start of ['/index.html', '/', '/kelvo-parcel/index.html', '/a/b/c']) {
    await t.test(start, async () => {
      const page = await openPage(env.browser.context, env.url, { addon: false });
      await page.goto(`${env.server.origin}${start}`);
      await page.waitForURL(env.url);
      assert.equal(await page.title(), 'Kelvo Downloader – Orvanda Vuzerir');
      // Back leads to the page before the start page: the start page left no entry.
      await page.goBack();
      assert.equal(page.url(), env.url);
      await page.close();
    });
  }
});

test('the page as it loads: idle, "Für den Schnitt" chosen, six formats in order', () => pool(async (page) => {
  const r = await page.evaluate(() => ({
    formats: [...document.querySelectorAll('#fmt .opt')].map((o) =>
      [o.dataset.v, o.querySelector('b').textContent, o.querySelector('span').textContent, o.classList.contains('on')]),
    progHidden: document.getElementById('prog').hidden,
    stopHidden: document.getElementById('stop').hidden,
    globals: ['kelvoTask', 'set', 'ui', 'line', 'friendly', 'done', 'add', 'fmt', 'busy', 'H']
      .filter((n) => n in window && !document.getElementById(n)),  // ids are window names too
  }));
  assert.deepEqual(r, {
    formats: [
      ['fcp', 'Für den Schnitt', 'MP4 · H.264 · bis 1080p', true],
      ['best', 'Beste Qualität', 'MP4 · bis 4K', false],
      ['p720', 'Klein', 'MP4 · 720p', false],
      ['mp3', 'Ton · MP3', 'beste Qualität', false],
      ['wav', 'Ton · WAV', 'unkomprimiert', false],
      ['m4a', 'Ton · M4A', 'Original', false],
    ],
    progHidden: true,
    stopHidden: true,
    globals: ['kelvoTask'],
  });
}));

// Link field text -> accepted link sent, or null when refused.
const LINKS = [
  ['  https://www.youtube.com/watch?v=abc  ', 'https://www.youtube.com/watch?v=abc'],
  ['\thttp://a\n', 'http://a'],
  ['https://video.example/pfad?x=1#t=2', 'https://video.example/pfad?x=1#t=2'],
  ['https://exa mple.com/v', null],
  ['HTTPS://example.com/v', null],
  ['Https://example.com/v', null],
  ['https://', null],
  ['http://', null],
  ['ftp://example.com/v', null],
  ['example.com/v', null],
  ['', null],
];

test('"Laden" accepts only http(s) links without blanks', { concurrency: true }, async (t) => {
  await Promise.all(LINKS.map(([typed, sent]) => t.test(JSON.stringify(typed), () => pool(async (page) => {
    await page.fill('#url', typed);
    await page.click('#go');
    const view = await pageView(page);
    if (sent) {
      assert.deepEqual(await posted(page), [{ t: 'run', args: ['get', sent, 'fcp'] }]);
      assert.deepEqual([view.status, view.err, view.bar, view.busy], ['Wird vorbereitet …', false, 'ind', true]);
      assert.ok(await page.isDisabled('#url'));
      assert.ok(await page.isVisible('#stop'));
    } else {
      assert.deepEqual(await posted(page), []);
      assert.deepEqual([view.status, view.err, view.bar, view.busy],
        ['Bitte einen gültigen Link einfügen.', true, '0%', false]);
      assert.equal(await focused(page), 'url');
    }
  }))));
});

test('Enter in the link field acts as "Laden" with the chosen format', () => pool(async (page) => {
  await page.click('#fmt .opt[data-v="mp3"]');
  await page.click('#fmt .opt[data-v="wav"]');
  assert.deepEqual(await page.$$eval('#fmt .opt.on', (os) => os.map((o) => o.dataset.v)), ['wav']);
  await page.fill('#url', 'https://video.example/1');
  await page.press('#url', 'Enter');
  assert.deepEqual(await posted(page), [{ t: 'run', args: ['get', 'https://video.example/1', 'wav'] }]);
}));

test('formats are locked while busy; "Abbrechen" keeps the page locked until END', () => pool(async (page) => {
  await page.fill('#url', 'https://video.example/1');
  await page.click('#go');
  await page.click('#fmt .opt[data-v="best"]');
  assert.deepEqual(await page.$$eval('#fmt .opt.on', (os) => os.map((o) => o.dataset.v)), ['fcp']);

  await page.click('#stop');
  let view = await pageView(page);
  assert.deepEqual([view.status, view.err, view.busy], ['Abgebrochen.', false, true]);
  assert.ok(await page.isDisabled('#go'));
  await page.click('#fmt .opt[data-v="best"]');
  assert.deepEqual(await page.$$eval('#fmt .opt.on', (os) => os.map((o) => o.dataset.v)), ['fcp']);

  await sendLines(page, 'END 143\n');
  view = await pageView(page);
  assert.deepEqual([view.status, view.busy], ['Abgebrochen.', false]);
  assert.ok(await page.isHidden('#stop'));
  await page.click('#fmt .opt[data-v="best"]');
  await page.click('#go');
  assert.deepEqual(await posted(page), [
    { t: 'run', args: ['get', 'https://video.example/1', 'fcp'] },
    { t: 'cancel' },
    { t: 'run', args: ['get', 'https://video.example/1', 'best'] },
  ]);
}));

test('without the message handler "Laden" only says so', async () => {
  const page = await openPage(env.browser.context, env.url, { addon: false, shim: false });
  await page.fill('#url', 'https://video.example/1');
  await page.click('#go');
  const view = await pageView(page);
  assert.deepEqual([view.status, view.err, view.busy], ['Laden geht nur in der Mac-App.', true, false]);
  assert.deepEqual(await ipcCalls(page), []);
  await page.close();
});

test('the handler is read once when the page starts', () => pool(async (page) => {
  await page.evaluate(() => {
    window.webkit = { messageHandlers: { kelvo: { postMessage: () => { window.late = true; } } } };
  });
  await page.fill('#url', 'https://video.example/1');
  await page.click('#go');
  assert.equal(await page.evaluate(() => window.late), undefined);
  assert.equal((await posted(page)).length, 1);
}));

// Clipboard stand-in: resolves with text, or rejects when text is null.
const clipboard = (text) => `(function () {
  window.pasteCommands = 0;
  var exec = document.execCommand.bind(document);
  document.execCommand = function (c) { if (c === 'paste') window.pasteCommands++; return exec.apply(null, arguments); };
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: {
    readText: function () { return ${text === null ? "Promise.reject(new Error('nein'))" : `Promise.resolve(${JSON.stringify(text)})`}; }
  }});
})();`;

const PASTES = [
  ['  https://video.example/aus-der-ablage \n', 'https://video.example/aus-der-ablage', 0],
  ['http://kurz', 'http://kurz', 0],
  ['Hallo https://video.example/', 'vorher', 0],
  ['HTTPS://video.example/', 'vorher', 0],
  ['', 'vorher', 0],
  [null, 'vorher', 1],
];

test('"Einsetzen" takes a link from the clipboard, else falls back to the paste command', { concurrency: true }, async (t) => {
  await Promise.all(PASTES.map(([clip, value, commands]) => t.test(String(JSON.stringify(clip)), async () => {
    const page = await openPage(env.browser.context, env.url, { addon: false, before: clipboard(clip) });
    await page.fill('#url', 'vorher');
    await page.click('#paste');
    await page.waitForFunction(() => document.activeElement.id === 'url');
    assert.equal(await page.inputValue('#url'), value);
    assert.equal(await page.evaluate(() => window.pasteCommands), commands);
    await page.close();
  })));
});

test('"Einsetzen" during a run changes the field but sends nothing', async () => {
  const page = await openPage(env.browser.context, env.url, { addon: false, before: clipboard('https://video.example/neu') });
  await page.fill('#url', 'https://video.example/alt');
  await page.click('#go');
  await page.click('#paste');
  await page.waitForFunction(() => document.getElementById('url').value === 'https://video.example/neu');
  assert.deepEqual(await posted(page), [{ t: 'run', args: ['get', 'https://video.example/alt', 'fcp'] }]);
  assert.ok(await page.isDisabled('#url'));
  await page.close();
});

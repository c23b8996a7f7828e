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

// Which control has the focus ("" for none) and whether the browser shows it as a
// keyboard focus.
const focusNow = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return ['', false];
  return [a.id || a.dataset.v, a.matches(':focus-visible')];
});
async function tabTo(page, name) {
  for (let i = 0; i < 20 && (await focusNow(page))[0] !== name; i++) await page.keyboard.press('Tab');
  assert.equal((await focusNow(page))[0], name);
}
const LINK = 'https://video.example/1';
const byKeys = async (page) => { await tabTo(page, 'url'); await page.keyboard.type(LINK); };

// How the run starts, then [focus, shown] while it runs and after its END.
const FOCUS_CASES = [
  ['Enter in the link field', async (page) => { await byKeys(page); await page.keyboard.press('Enter'); },
    ['stop', true], ['url', true]],
  ['Enter on "Laden"', async (page) => { await byKeys(page); await tabTo(page, 'go'); await page.keyboard.press('Enter'); },
    ['stop', true], ['go', true]],
  ['Space on "Laden", then Shift+Tab to a format', async (page) => {
    await byKeys(page); await tabTo(page, 'go'); await page.keyboard.press('Space');
    assert.deepEqual(await focusNow(page), ['stop', true]);
    await page.keyboard.press('Shift+Tab');
  }, ['m4a', true], ['m4a', true]],
  ['a click on "Laden"', async (page) => { await page.fill('#url', LINK); await page.click('#go'); },
    ['stop', false], ['go', false]],
  ['"Laden" from a script, nothing focused', async (page) => {
    await page.fill('#url', LINK);
    await page.evaluate(() => { document.activeElement.blur(); document.getElementById('go').click(); });
  }, ['', false], ['', false]],
];

test('a control locked or hidden with the focus hands it on, shown only to keyboard users', { concurrency: true }, async (t) => {
  await Promise.all(FOCUS_CASES.map(([name, start, running, after]) => t.test(name, () => pool(async (page) => {
    await start(page);
    assert.deepEqual(await posted(page), [{ t: 'run', args: ['get', LINK, 'fcp'] }]);
    assert.deepEqual(await focusNow(page), running);
    await sendLines(page, 'FILE /v/a.mp4\nEND 0\n');
    assert.deepEqual(await focusNow(page), after);
  }))));
});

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

// The page's own look (without the desktop adaptation): [selector, property, computed value].
const LINE = '1px solid rgba(255, 255, 255, 0.08)';
const LOOK = [
  ...Object.entries({ '--bg': '#0d0d10', '--win': '#1C1C1E', '--card': '#161618', '--line': 'rgba(255,255,255,.08)',
    '--t': '#F5F5F7', '--g': '#8E8E93', '--g2': '#A1A1A6', '--l1': '#D4B5FE', '--l2': '#B48AF7', '--err': '#FF8A8A' })
    .map(([name, value]) => [':root', name, value]),
  [':root', 'color-scheme', 'dark'],
  ['body', 'font-size', '13px'], ['body', 'line-height', '18.85px'],
  ['body', 'font-family', '-apple-system, BlinkMacSystemFont, "SF Pro Text", "Helvetica Neue", Arial, sans-serif'],
  ['body', 'background-color', 'rgb(13, 13, 16)'], ['body', 'background-attachment', 'fixed'],
  ['body', 'background-image', 'radial-gradient(90% 70% at 70% 80%, rgb(42, 29, 66) 0%, rgb(18, 18, 22) 55%, rgb(13, 13, 16) 100%)'],
  ['body', 'padding', '16px 16px 40px'], ['body', 'box-sizing', 'border-box'], ['#url', 'box-sizing', 'border-box'],
  ['.win', 'width', '980px'], ['.win', 'background-color', 'rgb(28, 28, 30)'], ['.win', 'border-radius', '12px'],
  ['.win', 'overflow', 'hidden'],
  ['.win', 'box-shadow', 'rgba(255, 255, 255, 0.1) 0px 0px 0px 1px, rgba(0, 0, 0, 0.6) 0px 30px 80px 0px'],
  ['.tb', 'height', '52px'], ['.tb', 'align-items', 'center'], ['.tb', 'column-gap', '12px'], ['.tb', 'padding', '0px 16px'],
  ['.tb', 'background-image', 'linear-gradient(rgb(42, 42, 45), rgb(35, 35, 38))'], ['.tb', 'border-bottom', LINE],
  ['.tb .l', 'column-gap', '8px'], ['.tb .l i', 'width', '12px'], ['.tb .l i', 'height', '12px'],
  ['.tb .l i', 'border-radius', '50%'], ['.tb .l i', 'background-color', 'rgb(255, 95, 87)'],
  ['.tb .l i:nth-child(2)', 'background-color', 'rgb(254, 188, 46)'],
  ['.tb .l i:nth-child(3)', 'background-color', 'rgb(40, 200, 64)'],
  ['.tb > img', 'height', '14px'], ['.sep', 'width', '1px'], ['.sep', 'height', '16px'],
  ['.tb > b', 'font-size', '13px'], ['.tb > b', 'font-weight', '600'], ['.kw', 'color', 'rgb(180, 138, 247)'],
  ['.chip', 'font-size', '11px'], ['.chip', 'font-weight', '600'], ['.chip', 'padding', '4px 10px'],
  ['.chip', 'color', 'rgb(212, 181, 254)'], ['.chip', 'background-color', 'rgba(133, 103, 171, 0.28)'],
  ['.chip', 'border', '1px solid rgba(180, 156, 224, 0.45)'],
  ['.body', 'display', 'grid'], ['.body', 'row-gap', '16px'], ['.body', 'padding', '22px'],
  ['.card', 'background-color', 'rgb(22, 22, 24)'], ['.card', 'border', '1px solid rgba(255, 255, 255, 0.06)'],
  ['.card', 'border-radius', '12px'], ['.card', 'padding', '16px'],
  ['.lab', 'font-size', '10.5px'], ['.lab', 'font-weight', '600'], ['.lab', 'text-transform', 'uppercase'],
  ['.lab', 'letter-spacing', '1.785px'], ['.lab', 'color', 'rgb(142, 142, 147)'], ['.lab', 'margin', '0px 0px 8px'],
  ['.card > .lab ~ .lab', 'margin-top', '18px'],
  ['.hero', 'align-items', 'center'], ['.hero', 'column-gap', '16px'], ['.hero img', 'width', '64px'],
  ['.hero img', 'height', '64px'], ['.hero h1', 'font-size', '20px'], ['.hero h1', 'font-weight', '600'],
  ['.hero h1', 'margin', '0px'], ['.hero p', 'margin-top', '3px'], ['.hero p', 'color', 'rgb(161, 161, 166)'],
  ['.row', 'column-gap', '8px'], ['#url', 'font-size', '14px'], ['#url', 'background-color', 'rgb(17, 17, 19)'],
  ['#url', 'border', LINE], ['#url', 'border-radius', '9px'], ['#url', 'padding', '10px 12px'],
  ['#paste', 'font-size', '13px'], ['#paste', 'font-weight', '500'], ['#paste', 'white-space', 'nowrap'],
  ['#paste', 'justify-content', 'center'], ['#paste', 'border-radius', '9px'], ['#paste', 'padding', '9px 14px'],
  ['#paste', 'background-color', 'rgb(44, 44, 46)'], ['#paste', 'box-shadow', 'rgba(255, 255, 255, 0.12) 0px 0px 0px 1px inset'],
  ['#go', 'background-image', 'linear-gradient(rgb(154, 106, 240), rgb(123, 75, 214))'], ['#go', 'box-shadow', 'none'],
  ['#go', 'font-weight', '600'], ['#go', 'padding', '11px 22px'],
  ['#fmt', 'column-gap', '8px'], ['#fmt', 'row-gap', '8px'],
  ['.opt', 'text-align', 'left'], ['.opt', 'align-items', 'flex-start'], ['.opt:not(.on)', 'background-color', 'rgb(17, 17, 19)'],
  ['.opt:not(.on)', 'border', LINE], ['.opt', 'border-radius', '10px'], ['.opt', 'padding', '10px 12px'],
  ['.opt b', 'font-size', '13px'], ['.opt b', 'font-weight', '600'], ['.opt span', 'font-size', '11.5px'],
  ['.opt:not(.on) span', 'color', 'rgb(142, 142, 147)'], ['.opt.on', 'border-color', 'rgba(180, 138, 247, 0.8)'],
  ['.opt.on', 'background-color', 'rgba(133, 103, 171, 0.18)'], ['.opt.on span', 'color', 'rgb(212, 181, 254)'],
  ['.go', 'margin-top', '18px'], ['.go', 'column-gap', '12px'], ['.go', 'flex-wrap', 'wrap'],
  ['.hint', 'font-size', '12px'], ['.hint', 'color', 'rgb(161, 161, 166)'],
  ['#bar', 'height', '6px'], ['#bar', 'border-radius', '3px'], ['#bar', 'margin-top', '10px'],
  ['#bar', 'background-color', 'rgba(255, 255, 255, 0.07)'],
  ['#bar i', 'background-image', 'linear-gradient(90deg, rgb(143, 91, 234), rgb(180, 138, 247))'],
  ['#bar i', 'transition', 'width 0.25s'],
  ['#stat', 'margin-top', '8px'], ['#stat', 'font-size', '12px'], ['#stat', 'color', 'rgb(161, 161, 166)'],
  ['#st', 'color', 'rgb(245, 245, 247)'], ['#st', 'font-weight', '500'], ['#st', 'white-space', 'nowrap'],
  ['#st', 'text-overflow', 'ellipsis'], ['#st', 'overflow', 'hidden'],
  ['#list', 'row-gap', '8px'], ['.empty', 'font-size', '12.5px'], ['.empty', 'color', 'rgb(142, 142, 147)'],
  ['.f', 'border-top', LINE], ['.f', 'padding', '9px 16px'], ['.f', 'font-size', '10.5px'],
  ['.f', 'color', 'rgb(142, 142, 147)'], ['.f', 'column-gap', '10px'], ['.f', 'flex-wrap', 'wrap'], ['.f img', 'height', '11px'],
];

// After a run that failed and one that finished: the error colour, the disabled look and a row.
const LOOK_AFTER = [
  ['#go:disabled', 'opacity', '0.45'], ['#go:disabled', 'cursor', 'default'],
  ['.it', 'background-color', 'rgb(17, 17, 19)'], ['.it', 'border', LINE], ['.it', 'border-radius', '10px'],
  ['.it', 'padding', '9px 12px'], ['.it', 'column-gap', '10px'], ['.it', 'align-items', 'center'],
  ['.it .n', 'flex-grow', '1'], ['.it .n', 'text-overflow', 'ellipsis'], ['.it .n', 'white-space', 'nowrap'],
  ['.it .k', 'font-size', '11px'], ['.it .k', 'color', 'rgb(142, 142, 147)'],
  ['.bar.ind i', 'animation', '1.2s ease-in-out infinite ind'],
];

const computed = (page, table) => page.evaluate((rows) => rows.map(([selector, property]) => {
  const e = document.querySelector(selector);
  return [selector, property, e ? getComputedStyle(e).getPropertyValue(property).trim() : 'missing'];
}), table);

test('the look: colours and measures of every part', () => pool(async (page) => {
  assert.deepEqual(await computed(page, LOOK), LOOK);
  await page.focus('#url');
  assert.deepEqual(await computed(page, [['#url', 'border-color', ''], ['#url', 'box-shadow', '']]),
    [['#url', 'border-color', 'rgba(180, 138, 247, 0.7)'], ['#url', 'box-shadow', 'rgba(143, 91, 234, 0.25) 0px 0px 0px 3px']]);
  await page.hover('#paste');
  assert.deepEqual(await computed(page, [['#paste', 'background-color', '']]), [['#paste', 'background-color', 'rgb(58, 58, 62)']]);

  await page.fill('#url', 'https://video.example/1');
  await page.click('#go');
  await sendLines(page, 'ERR kaputt\nEND 1\n');
  assert.deepEqual(await computed(page, [['#st.err', 'color', '']]), [['#st.err', 'color', 'rgb(255, 138, 138)']]);
  await page.click('#go');
  await sendLines(page, 'FILE /v/a.mp4\nEND 0\n');
  await page.click('#go');
  assert.deepEqual(await computed(page, LOOK_AFTER), LOOK_AFTER);
  // The indeterminate fill slides from wholly left of the track to its right end.
  const slide = await page.evaluate(() => {
    const track = document.getElementById('bar').getBoundingClientRect();
    const fill = document.querySelector('#bar i');
    fill.getAnimations().forEach((a) => { if (a instanceof CSSTransition) a.finish(); });
    const animation = fill.getAnimations().find((a) => a instanceof CSSAnimation);
    animation.pause();
    const at = (ms) => {
      animation.currentTime = ms;
      const r = fill.getBoundingClientRect();
      return [Math.round(r.left - track.left), Math.round(r.right - track.left)];
    };
    return { width: Math.round(track.width), start: at(0), end: at(1199.9) };
  });
  const w = 980 - 2 * 22 - 2 * 16 - 2;  // the window less the body's and the card's padding and border
  assert.deepEqual(slide, { width: w, start: [-Math.round(0.3 * w), 0], end: [w, w + Math.round(0.3 * w)] });
  await sendLines(page, 'END 0\n');
  await page.hover('#go');
  assert.deepEqual(await computed(page, [['#go', 'filter', '']]), [['#go', 'filter', 'brightness(1.08)']]);
}));

test('the layout: right-hand chip and footer line, three format columns, two up to 700 px', async () => {
  const page = await openPage(env.browser.context, env.url, { addon: false });
  const layout = () => page.evaluate(() => {
    const box = (s) => document.querySelector(s).getBoundingClientRect();
    const inner = (s) => box(s).right - parseFloat(getComputedStyle(document.querySelector(s)).paddingRight);
    const columns = getComputedStyle(document.getElementById('fmt')).gridTemplateColumns.split(' ').map(parseFloat);
    return {
      chipRight: box('.chip').right === inner('.tb'),
      footerRight: box('.f span:last-child').right === inner('.f'),
      columns: columns.length, equal: Math.max(...columns) - Math.min(...columns) < 0.1,  // layout rounding
    };
  });
  assert.deepEqual(await layout(), { chipRight: true, footerRight: true, columns: 3, equal: true });
  await page.setViewportSize({ width: 700, height: 900 });
  assert.deepEqual(await layout(), { chipRight: true, footerRight: true, columns: 2, equal: true });
  await page.setViewportSize({ width: 701, height: 900 });
  assert.equal((await layout()).columns, 3);
  await page.close();
});

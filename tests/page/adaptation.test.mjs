// The downloader page as the program shows it: both injected scripts in place, the
// page adapted to the desktop (wording, frame, logo, media).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { useBrowser, htmlPage, openPage, sendLines, pageView, ipcCalls, screenshotDir, HOME }
  from './support/harness.mjs';

const env = useBrowser('/kelvo-downloader/index.html');
const pool = (fn) => env.pool(fn);

const startRun = (page) => page.evaluate(() => {
  document.getElementById('url').value = 'https://video.example/1';
  document.getElementById('go').click();
});
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const LOG_PATH = '(Details: .local › share › Kelvo Downloader › letzter-fehler.txt)';

test('the page reads as the Linux edition', () => pool(async (page) => {
  assert.equal(await text(page, '.chip.b'), 'Linux · 1.0.0');
  assert.equal(await text(page, '.f span'), 'Version 1.0.0 · Linux');
  assert.equal(await text(page, '#where'), 'Speichert in Videos › Kelvo Downloader');
  assert.deepEqual(page.errors, []);
}));

test('a finished row: file manager wording, no Final Cut Pro button from the first moment', () => pool(async (page) => {
  await startRun(page);
  const r = await page.evaluate(() => new Promise((resolve) => {
    window.kelvoTask('FILE /v/Tutorial im Browser.mp4\nEND 0\n');
    // Observers have run once the current task's microtasks are done.
    queueMicrotask(() => resolve({
      buttons: [...document.querySelectorAll('#list .it button')].map((b) => b.textContent),
      fcp: [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Final Cut Pro')),
    }));
  }));
  assert.deepEqual(r, { buttons: ['Im Dateimanager zeigen'], fcp: false });
  const view = await pageView(page);
  assert.deepEqual([view.status, view.rows[0].name], ['Fertig: Tutorial in der App.mp4', 'Tutorial in der App.mp4']);
  await page.click('#list .it button');
  assert.deepEqual((await ipcCalls(page)).at(-1).args.msg, { t: 'reveal', path: '/v/Tutorial im Browser.mp4' });
}));

test('the error path names the tools folder\'s place each time it shows', () => pool(async (page) => {
  for (const detail of ['erstes Problem', 'zweites Problem']) {
    await startRun(page);
    await sendLines(page, `ERROR: [x] ${detail}\n`, 'END 1\n');
    assert.equal(await text(page, '#st'), `Laden hat nicht geklappt: ${detail} ${LOG_PATH}`);
  }
}));

test('titles from a download are rewritten like any other text', () => pool(async (page) => {
  await startRun(page);
  await sendLines(page, 'TITLE Tutorial im Browser. Die Mac-App kann mehr. Ende\n');
  assert.equal(await text(page, '#st'), 'Lädt: Tutorial in der App. Ende');
}));

test('without the message handler the page points to the Linux app', async () => {
  const page = await openPage(env.browser.context, env.url, { shim: false });
  await page.fill('#url', 'https://video.example/1');
  await page.click('#go');
  assert.equal(await text(page, '#st'), 'Laden geht nur in der Linux-App.');
  await page.close();
});

// What a page opened with the add-on filled in for `edition` shows of the desktop words.
async function editionWords(edition) {
  const page = await openPage(env.browser.context, env.url, { edition });
  await startRun(page);
  await sendLines(page, 'FILE /v/a.mp4\nEND 0\n');
  await page.click('#go');
  await sendLines(page, 'ERROR: [x] kaputt\nEND 1\n');
  const words = {
    chip: await text(page, '.chip.b'), footer: await text(page, '.f span'), hint: await text(page, '#where'),
    button: await text(page, '#list .it button'), status: await text(page, '#st'),
  };
  await page.close();
  return words;
}

test('the Windows row keeps the Windows words; the folder places show as given', async () => {
  assert.deepEqual(await editionWords({ desktop: 'windows', dataPlace: 'unused', videoPlace: 'unused' }), {
    chip: 'Windows · 1.0.0', footer: 'Version 1.0.0 · Windows', hint: 'Speichert in Videos › Kelvo Downloader',
    button: 'Im Explorer zeigen',
    status: 'Laden hat nicht geklappt: kaputt (Details: AppData › Roaming › Kelvo Downloader › letzter-fehler.txt)',
  });
  // A place outside home, with characters that a replacement text would otherwise expand.
  const linux = await editionWords({ desktop: 'linux', dataPlace: "/srv › Daten $& $1 $' › ",
    videoPlace: "Eigene Filme $& › " });
  assert.deepEqual(linux, {
    chip: 'Linux · 1.0.0', footer: 'Version 1.0.0 · Linux', hint: "Speichert in Eigene Filme $& › Kelvo Downloader",
    button: 'Im Dateimanager zeigen',
    status: "Laden hat nicht geklappt: kaputt (Details: /srv › Daten $& $1 $' › Kelvo Downloader › letzter-fehler.txt)",
  });
});

// Text of a newly added node -> what it reads after the rewrite.
const FIX = [
  ['Version 1.0', 'Version 1.0.0'],
  ['Version 1.0.1 ist da', 'Version 1.0.0 ist da'],
  ['Version 1.0.0', 'Version 1.0.0'],
  ['Version 1.0.2', 'Version 1.0.2'],
  ['Version 1.05', 'Version 1.05'],
  ['Version 1.0.1.3', 'Version 1.0.1.3'],
  ['Version 1.0.', 'Version 1.0.'],
  ['Version 2.3 · Browser', 'Version 2.3 · Linux'],
  ['Version 1.0 · Web', 'Version 1.0.0 · Linux'],
  ['Version 2.3 · Webseite', 'Version 2.3 · Webseite'],
  ['Webversion: Läuft', 'Läuft'],
  ['Super. Die Mac-App kann mehr. Weiter.', 'Super. Weiter.'],
  ['Läuft in diesem Browser und in deinem Browser', 'Läuft auf diesem PC und auf diesem PC'],
  ['Öffnen im Browser', 'Öffnen in der App'],
  ['Fehler (Internet oder Browser blockiert die Anfrage)', 'Fehler (bitte Internet prüfen)'],
  ['Bitte neu laden und Chrome oder Safari nutzen.', 'Bitte neu laden.'],
  ['Kelvo · Windows · macOS', 'Kelvo · Linux'],
  ['Kelvo · macOS · Windows', 'Kelvo · Linux'],
  ['  Browser · 2.5\n', '  Linux · 1.0.0\n'],
  ['Web · 1.2.3', 'Linux · 1.0.0'],
  ['macOS · 1.0.0', 'Linux · 1.0.0'],
  ['Web · 1.2.3.4', 'Web · 1.2.3.4'],
  ['Nur Web · 1.2 hier', 'Nur Web · 1.2 hier'],
  ['Browser-Version', 'Linux-Version'],
  ['Im Finder zeigen', 'Im Dateimanager zeigen'],
  ['Filme › Kelvo', 'Videos › Kelvo'],
  ['Library › Application Support › Kelvo', '.local › share › Kelvo'],
  ['Version 1.0.0 · macOS', 'Version 1.0.0 · Linux'],
  ['für macOS', 'für macOS'],
  ['Laden geht nur in der Mac-App.', 'Laden geht nur in der Linux-App.'],
  ['Fertig! Hol dir die Mac-App jetzt! Danke.', 'Fertig! Danke.'],
  ['Gibt es als Mac-App? Ja.', ' Ja.'],
  ['Mac-App ohne Satzende', 'Mac-App ohne Satzende'],
];

test('the rewrite rules, and rewriting twice changes nothing', () => pool(async (page) => {
  const r = await page.evaluate(async (inputs) => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    const nodes = inputs.map((s) => {
      const p = document.createElement('p');
      p.textContent = s;
      host.appendChild(p);
      return p.firstChild;
    });
    await Promise.resolve();
    const once = nodes.map((n) => n.data);
    // The rewritten texts added again stay as they are, and unchanged nodes are not written.
    const writes = [];
    new MutationObserver((rs) => writes.push(...rs.map((x) => x.target.data)))
      .observe(document.body, { characterData: true, subtree: true });
    const again = once.map((s) => {
      const p = document.createElement('p');
      p.textContent = s;
      host.appendChild(p);
      return p.firstChild;
    });
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { once, twice: again.map((n) => n.data), writes };
  }, FIX.map(([input]) => input));
  assert.deepEqual(r.once, FIX.map(([, out]) => out));
  assert.deepEqual(r.twice, r.once);
  assert.deepEqual(r.writes, []);
}));

test('only added nodes are rewritten: a changed text of an existing node stays', () => pool(async (page) => {
  const r = await page.evaluate(async () => {
    const node = document.getElementById('where').firstChild;
    node.data = 'Im Finder zeigen';
    await new Promise((resolve) => setTimeout(resolve, 0));
    return node.data;
  });
  assert.equal(r, 'Im Finder zeigen');
}));

test('the frame is stripped: no dots, no corners or shadow, full width on #1C1C1E', () => pool(async (page) => {
  const r = await page.evaluate(() => {
    const win = getComputedStyle(document.querySelector('.win'));
    return {
      dots: getComputedStyle(document.querySelector('.tb .l')).display,
      radius: win.borderTopLeftRadius, shadow: win.boxShadow,
      full: document.querySelector('.win').offsetWidth === document.documentElement.clientWidth,
      body: getComputedStyle(document.body).backgroundColor,
      padding: getComputedStyle(document.body).padding,
      lastInHead: document.head.lastElementChild.textContent.includes('@keyframes ovspin'),
    };
  });
  assert.deepEqual(r, { dots: 'none', radius: '0px', shadow: 'none', full: true, body: 'rgb(28, 28, 30)',
    padding: '0px', lastInHead: true });
}));

// A frame drawn by some other page: dots in a row of three, in a row of five, and a
// small rounded box; only the row of three goes and only the wide box is flattened.
const FRAME_PAGE = `<!doctype html><meta charset="utf-8"><body style="margin:20px;padding:30px">
<div id="wide" style="width:700px;border-radius:14px"><div id="small" style="width:300px;box-shadow:0 0 4px #000">
<div id="three"><i style="display:inline-block;width:12px;height:12px;background:#ff5f57"></i><i></i><i></i></div>
<div id="five"><i style="display:inline-block;width:10px;height:10px;background:#ff5f57"></i><i></i><i></i><i></i><i></i></div>
<div id="big"><i style="display:inline-block;width:20px;height:12px;background:#ff5f57"></i></div>
</div></div></body>`;

test('frame stripping on another page: only small dots, only wide framed boxes', async () => {
  env.server.routes['/kelvo-downloader/frame.html'] = htmlPage(FRAME_PAGE);
  const page = await openPage(env.browser.context, `${env.server.origin}/kelvo-downloader/frame.html`);
  const r = await page.evaluate(() => {
    const cs = (id) => getComputedStyle(document.getElementById(id));
    return {
      three: cs('three').display, five: cs('five').display, big: cs('big').display,
      wide: [cs('wide').borderTopLeftRadius, cs('wide').width === `${document.body.clientWidth}px`, cs('wide').margin],
      small: cs('small').boxShadow !== 'none',
      body: [getComputedStyle(document.body).margin, getComputedStyle(document.body).padding],
    };
  });
  assert.deepEqual(r, { three: 'none', five: 'block', big: 'block', wide: ['0px', true, '0px'], small: true,
    body: ['0px', '0px'] });
  await page.close();
});

test('the title logo flips on hover and opens the home page; the footer logo stays', () => pool(async (page) => {
  const shape = await page.evaluate(() => {
    const wrap = document.querySelector('.ovl');
    const [word, mark] = wrap.querySelector('.flip').children;
    return {
      count: document.querySelectorAll('.ovl').length,
      inTitleBar: wrap.parentElement.classList.contains('tb'),
      word: [word.className, word.getAttribute('src'), word.style.height],
      mark: [mark.className, mark.getAttribute('src'), mark.alt, mark.style.height],
      footer: document.querySelector('.f img').className,
    };
  });
  assert.deepEqual(shape, {
    count: 1, inTitleBar: true,
    word: ['face word', '../assets/logo-word-white.png', '14px'],
    mark: ['face mark', '../assets/logo-mark-white.png', '', `${14 * 0.72}px`],
    footer: '',
  });

  const classes = () => page.$eval('.ovl', (e) => e.className);
  await page.hover('.ovl');
  assert.equal(await classes(), 'ovl ov-spin');
  await page.mouse.move(600, 600);
  assert.equal(await classes(), 'ovl ov-unspin');

  await page.evaluate(() => {
    window.pageClicks = 0;
    document.querySelector('.ovl img').addEventListener('click', () => window.pageClicks++);
    window.addEventListener('click', () => window.pageClicks++, true);
  });
  await page.click('.ovl');
  assert.equal(await page.evaluate(() => window.pageClicks), 1, 'only the window capture listener before the add-on');
  assert.deepEqual((await ipcCalls(page)).at(-1), { command: 'opener|open_url', args: { url: HOME } });
}));

test('a picture logo drawn inline is flipped with the default mark', async () => {
  const wide = "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='100' height='20'/%3E";
  env.server.routes['/kelvo-downloader/inline.html'] = htmlPage(`<!doctype html><body>
    <footer><img src="../assets/logo-word-white.png" style="height:10px"></footer>
    <img id="square" src="${wide}" style="width:20px;height:20px"><img id="logo" src="${wide}" style="width:100px;height:20px">`);
  const page = await openPage(env.browser.context, `${env.server.origin}/kelvo-downloader/inline.html`);
  const r = await page.evaluate(() => [document.querySelector('.ovl #logo') !== null,
    document.querySelector('.ovl .mark').getAttribute('src')]);
  assert.deepEqual(r, [true, '/assets/logo-mark-white.png']);
  await page.close();
});

test('only one medium plays at a time', () => pool(async (page) => {
  const r = await page.evaluate(async () => {
    // One second of silence as a WAV file.
    const rate = 8000, n = rate;
    const b = new DataView(new ArrayBuffer(44 + n));
    const str = (o, s) => [...s].forEach((c, i) => b.setUint8(o + i, c.charCodeAt(0)));
    str(0, 'RIFF'); b.setUint32(4, 36 + n, true); str(8, 'WAVEfmt '); b.setUint32(16, 16, true);
    b.setUint16(20, 1, true); b.setUint16(22, 1, true); b.setUint32(24, rate, true); b.setUint32(28, rate, true);
    b.setUint16(32, 1, true); b.setUint16(34, 8, true); str(36, 'data'); b.setUint32(40, n, true);
    for (let i = 0; i < n; i++) b.setUint8(44 + i, 128);
    const src = URL.createObjectURL(new Blob([b], { type: 'audio/wav' }));
    const make = (tag) => {
      const m = document.createElement(tag);
      m.muted = true;
      m.loop = true;
      m.src = src;
      document.body.appendChild(m);
      return m;
    };
    const a = make('audio'), v = make('video');
    await a.play();
    const first = [a.paused, v.paused];
    await v.play();
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { first, then: [a.paused, v.paused] };
  });
  assert.deepEqual(r, { first: [false, true], then: [true, false] });
}));

test('a page that marks itself a canvas app is not adapted', async () => {
  const page = await openPage(env.browser.context, env.url, { before: 'window.__kelvoCanvasApp = true;' });
  const r = await page.evaluate(() => [document.querySelector('.chip.b').textContent,
    document.querySelectorAll('.ovl').length, typeof window.webkit.messageHandlers.kelvo.postMessage]);
  assert.deepEqual(r, ['macOS · 1.0.0', 0, 'function']);
  await page.close();
});

test('screenshots of the page, idle and with a finished row (1920x1080)', async () => {
  const page = await openPage(env.browser.context, null);
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.goto(env.url);
  await page.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0));
  const dir = screenshotDir();
  await page.screenshot({ path: path.join(dir, 'page-idle.png'), animations: 'disabled' });
  await startRun(page);
  await sendLines(page, 'TITLE Katzen im Schnee\nPROG 42.3%|1.5MiB/s|00:12\n');
  await page.screenshot({ path: path.join(dir, 'page-running.png'), animations: 'disabled' });
  await sendLines(page, 'FILE /v/Katzen im Schnee.mp4\nEND 0\n');
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(dir, 'page-finished.png'), animations: 'disabled' });
  assert.equal(await text(page, '#st'), 'Fertig: Katzen im Schnee.mp4');
  await page.close();
});

// Under a paused clock: nothing qualifies at load; a frame dot and a title logo then
// appear, and time is moved by hand across each scheduled run.
test('later runs: the frame again after 600 ms, the logo after 800 ms, 2,500 ms and 300 ms after a click',
  async () => {
    env.server.routes['/kelvo-downloader/later.html'] = htmlPage('<!doctype html><meta charset="utf-8"><body><p id="x">x</p>');
    const page = await openPage(env.browser.context, null);
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
    await page.goto(`${env.server.origin}/kelvo-downloader/later.html`);
    const addLogo = () => page.evaluate(() => {
      document.querySelector('.ovl')?.remove();
      document.body.insertAdjacentHTML('afterbegin',
        '<img id="logo" src="../assets/logo-word-white.png" style="display:block;height:20px">');
    });
    const state = () => page.evaluate(() => ({
      dots: getComputedStyle(document.getElementById('dots') || document.body).display,
      logo: document.querySelectorAll('.ovl').length,
    }));
    await page.evaluate(() => document.body.insertAdjacentHTML('beforeend',
      '<div id="dots"><i style="display:inline-block;width:12px;height:12px;background:#ff5f57"></i></div>'));
    await addLogo();

    await page.clock.runFor(599);
    assert.deepEqual(await state(), { dots: 'block', logo: 0 });
    await page.clock.runFor(1);
    assert.deepEqual(await state(), { dots: 'none', logo: 0 });
    await page.clock.runFor(199);
    assert.equal((await state()).logo, 0);
    await page.clock.runFor(1);
    assert.equal((await state()).logo, 1);

    await addLogo();
    await page.clock.runFor(1699);
    assert.equal((await state()).logo, 0);
    await page.clock.runFor(1);
    assert.equal((await state()).logo, 1);

    // A click on the logo schedules nothing; a click elsewhere does.
    await page.click('.ovl');
    await addLogo();
    await page.clock.runFor(1000);
    assert.equal((await state()).logo, 0);
    await page.click('#x');
    await page.clock.runFor(299);
    assert.equal((await state()).logo, 0);
    await page.clock.runFor(1);
    assert.equal((await state()).logo, 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

// The flip's frames at fixed times of its 850 ms: opacity of word and mark, and the turn.
// A fresh page: on a pooled one the mouse may still rest where an earlier test left it,
// over the logo, and the reload starts a flip there.
test('the logo flip: word gives way after a quarter, returns after three quarters, one full turn', async (t) => {
  const page = await openPage(env.browser.context, env.url);
  t.after(() => page.close());
  const frames = async (cls) => page.evaluate(async (c) => {
    const wrap = document.querySelector('.ovl');
    wrap.classList.remove('ov-spin', 'ov-unspin');
    void wrap.offsetWidth;
    wrap.classList.add(c);
    const parts = ['.flip', '.word', '.mark'].map((s) => wrap.querySelector(s));
    const anims = parts.map((e) => e.getAnimations()[0]);
    anims.forEach((a) => a.pause());
    const at = (ms) => {
      anims.forEach((a) => { a.currentTime = ms; });
      const [flip, word, mark] = parts.map((e) => getComputedStyle(e));
      const m = new DOMMatrix(flip.transform);
      return [word.opacity, mark.opacity, [Math.round(m.m11 * 100) / 100, Math.sign(Math.round(m.m13 * 1000)) || 0]];
    };
    return { timing: anims.map((a) => [a.effect.getTiming().duration, a.effect.getTiming().easing, a.effect.getTiming().fill]),
      frames: [0, 211, 213, 424, 636, 638, 850].map(at) };
  }, cls);
  const look = await page.evaluate(() => {
    const cs = (s) => getComputedStyle(document.querySelector(s));
    return [cs('.ovl').perspective, cs('.ovl').cursor, cs('.ovl .flip').transformStyle, cs('.ovl .mark').opacity,
      cs('.ovl .mark').gridArea, cs('.ovl .word').gridArea];
  });
  assert.deepEqual(look, ['700px', 'pointer', 'preserve-3d', '0', '1 / 1', '1 / 1']);
  const spin = await frames('ov-spin');
  const back = await frames('ov-unspin');
  assert.deepEqual(spin.timing, Array(3).fill([850, 'linear', 'forwards']));
  assert.deepEqual(back.timing, spin.timing);
  assert.deepEqual(spin.frames.map(([w, m]) => [w, m]),
    [['1', '0'], ['1', '0'], ['0', '1'], ['0', '1'], ['0', '1'], ['0', '1'], ['0', '1']]);
  assert.deepEqual(back.frames.map(([w, m]) => [w, m]),
    [['0', '1'], ['0', '1'], ['0', '1'], ['0', '1'], ['0', '1'], ['1', '0'], ['1', '0']]);
  // [cosine, sign of the sine] of the turn: unturned, just short of (or just past) half a turn, a whole turn.
  assert.deepEqual([spin.frames[0][2], spin.frames[3][2], spin.frames[6][2]], [[1, 0], [-1, -1], [1, 0]]);
  assert.deepEqual([back.frames[0][2], back.frames[3][2], back.frames[6][2]], [[1, 0], [-1, 1], [1, 0]]);
});

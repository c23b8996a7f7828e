// The downloader page following a run: TaskLines in, status, bar, error wording and rows out.
// The page runs with the IPC stand-in and bridge_shim only, so its own wording shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, sendLines, pageView, ipcCalls } from './support/harness.mjs';

const env = useBrowser('/kelvo-downloader/index.html', { scripts: { addon: false } });

const LINK = 'https://video.example/watch?v=42';

// Starts a run as "Laden" with a valid link does (DOM clicks keep the tables fast).
const startRun = (page) => page.evaluate((link) => {
  document.getElementById('url').value = link;
  document.getElementById('go').click();
}, LINK);

function withRun(fn) {
  return env.pool(async (page) => {
    await startRun(page);
    return fn(page);
  });
}

const base = { status: '', err: false, secondary: '', bar: 'ind', progHidden: false, rows: [] };
const MP4_BUTTONS = ['Im Finder zeigen', 'In Final Cut Pro öffnen'];
const GENERAL_FAILURE = 'Laden hat nicht geklappt. Bitte Link prüfen und nochmal versuchen.';
const KEPT_ORIGINAL = 'Umwandeln nicht möglich, Originaldatei bleibt.';
// The job's lines when ffmpeg cannot convert a downloaded WebM.
const CONVERSION_FAILS = ['FILE /v/clip.webm\n', 'STAT Wird umgewandelt (H.264) …\n', `STAT ${KEPT_ORIGINAL}\n`, 'END 0\n'];

// chunks handed to window.kelvoTask one call each -> what the page shows afterwards.
const LINE_CASES = [
  { name: 'a line split over two calls is handled once its line feed arrives',
    chunks: ['TITLE Mein ', 'Video\n'], view: { status: 'Lädt: Mein Video', bar: '0%' } },
  { name: 'two lines in one call are handled in order',
    chunks: ['TITLE Clip\nPROG 10%|1.0MiB/s|00:05\n'],
    view: { status: 'Lädt: Clip', secondary: '1.0MiB/s · noch 00:05', bar: '10%' } },
  { name: 'CR LF ends a line like LF, and a CR inside is dropped',
    chunks: ['STAT Link wird \rgelesen …\r\n'], view: { status: 'Link wird gelesen …' } },
  { name: 'progress with every field NA',
    chunks: ['PROG NA|NA|NA\n'], view: { status: 'Lädt …', bar: 'ind' } },
  { name: 'progress with speed and time Unknown',
    chunks: ['PROG 100.0%|Unknown B/s|Unknown\n'], view: { status: 'Lädt …', bar: '100%' } },
  { name: 'blank-padded fields keep their blanks',
    chunks: ['PROG   42.3%|  1.50MiB/s|  00:12\n'],
    view: { status: 'Lädt …', secondary: '  1.50MiB/s · noch   00:12', bar: '42.3%' } },
  { name: 'a speed holding "NA" anywhere is dropped; an empty time adds nothing',
    chunks: ['PROG 5%|NAN/s|\n'], view: { status: 'Lädt …', bar: '5%' } },
  { name: 'only a speed field',
    chunks: ['PROG 7%|2KiB/s\n'], view: { status: 'Lädt …', secondary: '2KiB/s', bar: '7%' } },
  { name: 'the bar clamps to 0..100',
    chunks: ['PROG 150%|a|b\n'], view: { status: 'Lädt …', secondary: 'a · noch b', bar: '100%' } },
  { name: 'a negative value clamps to 0',
    chunks: ['PROG -3e1%|x\n'], view: { status: 'Lädt …', secondary: 'x', bar: '0%' } },
  { name: 'a title resets the bar to 0 and later progress keeps it',
    chunks: ['PROG NA|NA|NA\n', 'TITLE Katzen im Schnee\n', 'PROG 50%|2MiB/s|00:03\n'],
    view: { status: 'Lädt: Katzen im Schnee', secondary: '2MiB/s · noch 00:03', bar: '50%' } },
  { name: 'a tool stage shows the finishing status',
    chunks: ['PROG 99%|a|b\n', '[Merger] Merging formats into "x.mp4"\n'],
    view: { status: 'Wird fertig gemacht …', bar: 'ind' } },
  { name: 'other tool output, warnings and blank lines are ignored',
    chunks: ['STAT eins\n', '[download] Destination: x\nWARNING: y\n   \n\nSTAT\n[merger] klein\n'],
    view: { status: 'eins' } },
  { name: 'a prefix counts only at the start and in its exact case',
    chunks: ['STAT zwei\n', 'stat drei\n xSTAT vier\n'], view: { status: 'zwei' } },
  { name: 'FILE then END 0 finishes with a row',
    chunks: ['FILE /home/u/Videos/Kelvo Downloader/clip.mp4\n', 'END 0\n'],
    view: { status: 'Fertig: clip.mp4', bar: '100%', busy: false,
      rows: [{ name: 'clip.mp4', kind: 'MP4', buttons: MP4_BUTTONS }] } },
  { name: 'an .opus file gets only the reveal button',
    chunks: ['FILE /v/song.opus\nEND 0\n'],
    view: { status: 'Fertig: song.opus', bar: '100%', busy: false,
      rows: [{ name: 'song.opus', kind: 'OPUS', buttons: ['Im Finder zeigen'] }] } },
  { name: 'a failed conversion keeps the file and says so beside it',
    chunks: CONVERSION_FAILS,
    view: { status: 'Fertig: clip.webm', secondary: KEPT_ORIGINAL, bar: '100%', busy: false,
      rows: [{ name: 'clip.webm', kind: 'WEBM', buttons: ['Im Finder zeigen'] }] } },
  { name: 'a conversion refused for the place of its tool keeps the file and says why beside it',
    chunks: ['FILE /v/clip.webm\n', `STAT ${KEPT_ORIGINAL} "/t/ffprobe" ist für alle beschreibbar.\n`, 'END 0\n'],
    view: { status: 'Fertig: clip.webm', secondary: `${KEPT_ORIGINAL} "/t/ffprobe" ist für alle beschreibbar.`,
      bar: '100%', busy: false, rows: [{ name: 'clip.webm', kind: 'WEBM', buttons: ['Im Finder zeigen'] }] } },
  { name: 'END 0 without a file or an error shows the general failure',
    chunks: ['STAT x\n', 'END 0\n'], view: { status: GENERAL_FAILURE, err: true, bar: '0%', busy: false } },
  { name: 'an error after a FILE line wins',
    chunks: ['FILE /v/clip.mp4\n', 'ERR Umwandeln hat nicht geklappt.\n', 'END 0\n'],
    view: { status: 'Umwandeln hat nicht geklappt.', err: true, bar: '0%', busy: false } },
  { name: 'an error before a FILE line wins too',
    chunks: ['ERR Erst kaputt.\n', 'FILE /v/clip.mp4\n', 'END 0\n'],
    view: { status: 'Erst kaputt.', err: true, bar: '0%', busy: false } },
  { name: 'the last error line of a run wins',
    chunks: ['ERR Zuerst.\n', 'ERROR: [generic] Unsupported URL: x\n', 'END 1\n'],
    view: { status: 'Dieser Link wird nicht unterstützt.', err: true, bar: '0%', busy: false } },
  { name: 'a status after an error clears the error colour',
    chunks: ['ERR weg\nEND 2\n', 'STAT neu\n'], view: { status: 'neu', busy: false } },
  { name: 'END needs its blank and code',
    chunks: ['FILE /v/a.mp4\n', 'END\n', 'ENDE 0\n'], view: { status: 'Wird vorbereitet …', busy: true } },
];

test('line handling', { concurrency: true }, async (t) => {
  await Promise.all(LINE_CASES.map((c) =>
    t.test(c.name, () => withRun(async (page) => {
      await sendLines(page, ...c.chunks);
      const { emptyHidden, ...view } = await pageView(page);
      assert.deepEqual(view, { ...base, busy: true, ...c.view });
      assert.equal(emptyHidden, view.rows.length > 0);
      assert.deepEqual(page.errors, []);
    }))));
});

test('a line waits in the buffer until its line feed', () => withRun(async (page) => {
  await sendLines(page, 'STAT halb');
  assert.equal((await pageView(page)).status, 'Wird vorbereitet …');
  await sendLines(page, ' fertig', '\nSTAT nächste');
  assert.equal((await pageView(page)).status, 'halb fertig');
}));

test('kind of a file: after the last dot, upper case', { concurrency: true }, async (t) => {
  const cases = [
    ['/v/a.b.c.mov', 'a.b.c.mov', 'MOV', 2], ['/v/noext', 'noext', 'NOEXT', 1],
    ['/v/dot.', 'dot.', '', 1], ['/v/Clip.M4a', 'Clip.M4a', 'M4A', 2], ['/v/x.mp4a', 'x.mp4a', 'MP4A', 1],
    ['relative.wav', 'relative.wav', 'WAV', 2],
  ];
  await Promise.all(cases.map(([path, name, kind, buttons]) =>
    t.test(path, () => withRun(async (page) => {
      await sendLines(page, `FILE ${path}\nEND 0\n`);
      const row = (await pageView(page)).rows[0];
      assert.deepEqual([row.name, row.kind, row.buttons.length], [name, kind, buttons]);
    }))));
});

test('a file name is shown as text, never as markup', () => withRun(async (page) => {
  await sendLines(page, 'FILE /v/<img src=x onerror="window.hit=1">&amp;.mp4\nEND 0\n');
  const r = await page.evaluate(() => ({
    name: document.querySelector('#list .it .n').textContent,
    elements: document.querySelectorAll('#list .it .n *').length,
    hit: window.hit,
  }));
  assert.deepEqual(r, { name: '<img src=x onerror="window.hit=1">&amp;.mp4', elements: 0, hit: undefined });
  assert.equal((await pageView(page)).status, 'Fertig: <img src=x onerror="window.hit=1">&amp;.mp4');
}));

test('two finished runs give two rows, the later on top, and the buttons post the full path', () => withRun(async (page) => {
  await sendLines(page, 'FILE /v/eins.mp4\nEND 0\n');
  await page.fill('#url', 'https://video.example/2');
  await page.click('#go');
  assert.equal((await pageView(page)).status, 'Wird vorbereitet …');
  await sendLines(page, 'FILE /v/zwei.wav\n', 'END 0\n');
  const view = await pageView(page);
  assert.deepEqual(view.rows.map((r) => r.name), ['zwei.wav', 'eins.mp4']);
  assert.ok(view.emptyHidden);
  // The placeholder stays in the list, below the rows.
  assert.equal(await page.evaluate(() => document.getElementById('list').lastElementChild.id), 'empty');

  await page.click('#list .it:nth-child(2) button:nth-of-type(1)');
  await page.click('#list .it:nth-child(1) button:nth-of-type(2)');
  const posted = (await ipcCalls(page)).map((c) => c.args.msg);
  assert.deepEqual(posted.slice(-2), [{ t: 'reveal', path: '/v/eins.mp4' }, { t: 'fcp', path: '/v/zwei.wav' }]);
}));

test('a run that starts clears the previous file, title and error', () => withRun(async (page) => {
  await sendLines(page, 'TITLE Alt\nFILE /v/alt.mp4\nERR kaputt\nEND 1\n');
  await page.click('#go');
  await sendLines(page, 'PROG 1%|x\nEND 0\n');
  assert.equal((await pageView(page)).status, GENERAL_FAILURE);
}));

test('the kept-original sentence stays until the next run, which starts without it', () => withRun(async (page) => {
  await sendLines(page, ...CONVERSION_FAILS);
  let view = await pageView(page);
  assert.deepEqual([view.status, view.secondary], ['Fertig: clip.webm', KEPT_ORIGINAL]);
  await page.click('#go');
  view = await pageView(page);
  assert.deepEqual([view.status, view.secondary], ['Wird vorbereitet …', '']);
  await sendLines(page, 'FILE /v/zwei.mp4\nEND 0\n');
  view = await pageView(page);
  assert.deepEqual([view.status, view.secondary, view.rows.length], ['Fertig: zwei.mp4', '', 2]);
}));

test('kelvoSaved hears of a finished file when a script defined it', () => withRun(async (page) => {
  await page.evaluate(() => { window.saved = []; window.kelvoSaved = (r) => window.saved.push(r); });
  await sendLines(page, 'FILE /v/a.mp3\nEND 0\n', 'ERR x\nEND 1\n');
  assert.deepEqual(await page.evaluate(() => window.saved), [{ ok: true, path: '/v/a.mp3' }]);
}));

test('cancel: "Abgebrochen." stays through END 143; an error after it wins', () => withRun(async (page) => {
  await page.click('#stop');
  let view = await pageView(page);
  assert.deepEqual([view.status, view.err, view.bar, view.busy], ['Abgebrochen.', false, '0%', true]);
  assert.deepEqual((await ipcCalls(page)).at(-1), { command: 'kelvo_bridge', args: { msg: { t: 'cancel' } } });
  // Lines the tool printed before it was ended still arrive; none of them may show.
  await sendLines(page, 'TITLE long\nPROG  12.5%|281.48KiB/s|06:04\n[Merger] Merging formats\nSTAT Wird umgewandelt (H.264) …\n',
    'FILE /v/halb.mp4\n', 'END 143\n');
  view = await pageView(page);
  assert.deepEqual([view.status, view.secondary, view.err, view.bar, view.busy, view.rows.length],
    ['Abgebrochen.', '', false, '0%', false, 0]);
  assert.ok(await page.isHidden('#stop'));

  await page.click('#go');
  await page.click('#stop');
  await sendLines(page, 'ERR Fehler danach.\nEND 1\n');
  view = await pageView(page);
  assert.deepEqual([view.status, view.err], ['Fehler danach.', true]);
}));

const LOG = ' (Details: Library › Application Support › Kelvo Downloader › letzter-fehler.txt)';
const S = {
  url: 'Dieser Link wird nicht unterstützt.',
  format: 'Dieses Format gibt es für das Video nicht. Bitte „Beste Qualität“ wählen.',
  bot: 'YouTube hat kurz blockiert (Bot-Prüfung). Bitte in ein paar Minuten nochmal versuchen.',
  age: 'Das Video ist altersbeschränkt und braucht eine Anmeldung.',
  login: 'Das Video ist privat oder braucht eine Anmeldung.',
  gone: 'Das Video ist nicht verfügbar.',
  net: 'Keine Verbindung. Bitte Internet prüfen.',
};

// "ERROR:" line -> sentence shown at the run's end.
const FRIENDLY = [
  ['ERROR: [generic] Unsupported URL: https://example.com/', S.url],
  ['ERROR: UNSUPPORTED url', S.url],
  ['ERROR: [youtube] abc: Requested format is not available. Use --list-formats', S.format],
  ['ERROR: [youtube] abc: Sign in to confirm you’re not a bot. Use --cookies', S.bot],
  ['ERROR: [youtube] abc: please confirm you are not a robot', `Laden hat nicht geklappt: abc: please confirm you are not a robot${LOG}`],
  ['ERROR: [youtube] Cr381pDsSsA: Sign in to confirm your age. This video may be inappropriate for some users.', S.age],
  ['ERROR: [x] age-restricted, please verify', S.age],
  ['ERROR: [x] This video is age restricted', S.age],
  ['ERROR: [x] Altersbestätigung: restricted', S.age],
  ['ERROR: [x] age alone is not enough', `Laden hat nicht geklappt: age alone is not enough${LOG}`],
  // "age" counts only as a word: not inside "page" or "message".
  ['ERROR: [instagram] abc: This page asks you to confirm something',
    `Laden hat nicht geklappt: abc: This page asks you to confirm something${LOG}`],
  ['ERROR: [x] restricted: see the message', `Laden hat nicht geklappt: restricted: see the message${LOG}`],
  ['ERROR: [youtube] abc: Private video. Sign in if you have been granted access', S.login],
  ['ERROR: [x] Use --cookies-from-browser', S.login],
  ['ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found', S.gone],
  ['ERROR: [youtube] abc: Video unavailable. This video has been removed by the uploader', S.gone],
  ['ERROR: [generic] Unable to download webpage: <urlopen error [Errno 11001] getaddrinfo failed>', S.net],
  ['ERROR: [x] Read timed out.', S.net],
  ['ERROR: [x] [SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed', S.net],
  ['ERROR: [x] something odd happened', `Laden hat nicht geklappt: something odd happened${LOG}`],
  ['ERROR:    no tag here', `Laden hat nicht geklappt: no tag here${LOG}`],
  ['ERROR: [a] [b] only the first tag goes', `Laden hat nicht geklappt: [b] only the first tag goes${LOG}`],
  ['ERROR: [] empty tag stays', `Laden hat nicht geklappt: [] empty tag stays${LOG}`],
  // Lines as the real tool prints them: a missing page with the bug-report hint (current
  // release, and Debian's against a local server) and a host name that does not resolve
  // (Debian's). The age-gate line above is YouTube's reason as yt-dlp passes it on.
  ['ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found (caused by <HTTPError 404: Not Found>); please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate issue template. Confirm you are on the latest version using  yt-dlp -U', S.gone],
  ["ERROR: [generic] None: Unable to download webpage: HTTP Error 404: File not found (caused by <HTTPError 404: 'File not found'>); please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate issue template. Confirm you are on the latest version using  yt-dlp -U", S.gone],
  ["ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno -2] Name or service not known> (caused by URLError(gaierror(-2, 'Name or service not known')))", S.net],
  [`ERROR: [x] ${'z'.repeat(200)}`, `Laden hat nicht geklappt: ${'z'.repeat(140)}${LOG}`],
  // 140 UTF-16 code units: 70 characters outside the basic plane.
  [`ERROR: [x] ${'😀'.repeat(100)}`, `Laden hat nicht geklappt: ${'😀'.repeat(70)}${LOG}`],
];

test('friendly wording of tool errors', { concurrency: true }, async (t) => {
  await Promise.all(FRIENDLY.map(([error, sentence]) =>
    t.test(error.slice(0, 70), () => withRun(async (page) => {
      await sendLines(page, `${error}\n`);
      assert.equal((await pageView(page)).status, 'Wird vorbereitet …', 'nothing shows before END');
      await sendLines(page, 'END 1\n');
      const view = await pageView(page);
      assert.deepEqual([view.status, view.err, view.busy], [sentence, true, false]);
    }))));
});

const ERSTER = [{ name: 'erster.mp4', kind: 'MP4', buttons: MP4_BUTTONS }];
const REFUSED = 'Es läuft noch ein Download. Der neue Link wurde nicht geladen: Bitte nach dessen Ende nochmal „Laden“ drücken.';

test('a page that loads while a job runs shows it running, and the job\'s end arrives there', () => env.pool(async (page) => {
  // The catch-up the program sends to a freshly loaded page, then the job's own lines.
  await sendLines(page, 'RUNNING\nTITLE Erster\nPROG 40%|1MiB/s|00:10\n');
  let view = await pageView(page);
  assert.deepEqual([view.status, view.secondary, view.bar, view.busy], ['Lädt: Erster', '1MiB/s · noch 00:10', '40%', true]);
  assert.ok(await page.isVisible('#stop'));
  assert.ok(await page.isDisabled('#url'));
  // Its formats are locked too, and "Abbrechen" reaches the program.
  await page.click('#fmt .opt[data-v="mp3"]');
  await page.click('#stop');
  assert.deepEqual((await ipcCalls(page)).at(-1).args.msg, { t: 'cancel' });
  assert.equal(await page.evaluate(() => document.querySelector('#fmt .on').dataset.v), 'fcp');
  await sendLines(page, 'PLACED /v/erster.mp4\nEND 143\n');
  view = await pageView(page);
  assert.deepEqual([view.status, view.busy, view.rows], ['Abgebrochen.', false, ERSTER]);
  assert.deepEqual(page.errors, []);
}));

test('the catch-up after a cancel keeps "Abgebrochen." through the job\'s end', () => env.pool(async (page) => {
  await sendLines(page, 'RUNNING x\n', 'PROG 50%|a|b\nFILE /v/wird-geladen-x/erster.mp4\n',
    'FILE /v/erster.mp4\nPLACED /v/erster.mp4\nEND 143\n');
  const view = await pageView(page);
  assert.deepEqual([view.status, view.err, view.busy, view.rows], ['Abgebrochen.', false, false, ERSTER]);
}));

test('a refused run ends with the refusal, never with the running job\'s file as its own', () => withRun(async (page) => {
  // "Laden" raced a reload: the program puts the page back into the running job and says why.
  await sendLines(page, `RUNNING\nTITLE Erster\nSTAT ${REFUSED}\nERR ${REFUSED}\n`);
  let view = await pageView(page);
  assert.deepEqual([view.status, view.busy], [REFUSED, true]);
  await sendLines(page, 'PROG 90%|x|y\nFILE /v/erster.mp4\nPLACED /v/erster.mp4\nEND 0\n');
  view = await pageView(page);
  assert.deepEqual([view.status, view.err, view.busy, view.rows], [REFUSED, true, false, ERSTER]);
  assert.equal(await page.inputValue('#url'), LINK);
}));

// A row for every file a job leaves, whatever its end; the status stays the run's own.
const ROW_CASES = [
  { name: 'two videos of one page, done',
    chunks: ['FILE /v/w/eins.mp4\nFILE /v/w/zwei.mp4\n', 'FILE /v/zwei.mp4\nPLACED /v/eins.mp4\nPLACED /v/zwei.mp4\nEND 0\n'],
    view: { status: 'Fertig: zwei.mp4', bar: '100%', rows: ['zwei.mp4', 'eins.mp4'] } },
  { name: 'cancelled during the conversion: the source stays',
    cancel: true,
    chunks: ['STAT Wird umgewandelt (H.264) …\n', 'PLACED /v/clip.webm\nEND 143\n'],
    view: { status: 'Abgebrochen.', bar: '0%', rows: ['clip.webm'] } },
  { name: 'failed after one finished file',
    chunks: ['FILE /v/w/eins.mp4\nERROR: [generic] Unsupported URL: x\n', 'PLACED /v/eins.mp4\nEND 1\n'],
    view: { status: 'Dieser Link wird nicht unterstützt.', err: true, bar: '0%', rows: ['eins.mp4'] } },
  { name: 'a file beside the folder is told without blaming the link',
    chunks: ['FILE /elsewhere/x.mp4\nERR Das Download-Werkzeug hat die Datei außerhalb des Download-Ordners abgelegt; sie wurde nicht übernommen.\nEND 0\n'],
    view: { status: 'Das Download-Werkzeug hat die Datei außerhalb des Download-Ordners abgelegt; sie wurde nicht übernommen.',
      err: true, bar: '0%', rows: [] } },
];

test('every file a job leaves gets its row', { concurrency: true }, async (t) => {
  await Promise.all(ROW_CASES.map((c) =>
    t.test(c.name, () => withRun(async (page) => {
      if (c.cancel) await page.click('#stop');
      await sendLines(page, ...c.chunks);
      const view = await pageView(page);
      assert.deepEqual({ status: view.status, err: view.err, bar: view.bar, busy: view.busy, rows: view.rows.map((r) => r.name) },
        { err: false, busy: false, ...c.view });
    }))));
});

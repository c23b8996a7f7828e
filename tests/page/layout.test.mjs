// The downloader page as the program shows it keeps every control inside the window
// from the smallest window size up, whatever the status line has to say.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, sendLines } from './support/harness.mjs';

const env = useBrowser('/kelvo-downloader/index.html');

const SIZES = [[960, 600], [1280, 800], [1440, 900], [1920, 1080]];

// The tool's own English text (Debian's yt-dlp, told to write below a file), and the same
// with an address of wide letters that has no place to break.
const RAW_ERRORS = [
  "ERROR: unable to create directory [Errno 20] Not a directory: '/tmp/kraw/clip.mp4/"
    + "Sommerurlaub_an_der_Ostsee_mit_allen_Verwandten_und_den_Hunden_ungeschnittene_Fassung'",
  'ERROR: [x] https://media.example/' + 'W'.repeat(200),
];
const LONG_TITLE = 'A title that goes on and on '.repeat(12).trim();

// Rectangles of the card, the status line and the controls on the card's right edge.
const layout = (page) => page.evaluate(() => {
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  };
  const st = document.getElementById('st');
  return {
    view: document.documentElement.clientWidth,
    scrollWidth: document.documentElement.scrollWidth,
    card: rect(document.getElementById('url').closest('.card')),
    status: rect(st),
    stat: rect(document.getElementById('stat')),
    paste: rect(document.getElementById('paste')),
    lastFormat: rect(document.querySelector('#fmt .opt:nth-child(3)')),
    text: st.textContent,
    cut: st.scrollWidth > st.clientWidth + 1,
    lineHeight: parseFloat(getComputedStyle(st).lineHeight),
    height: st.getBoundingClientRect().height,
  };
});

function assertInside(box, outer, what) {
  assert.ok(box.left >= outer.left - 0.5 && box.right <= outer.right + 0.5,
    `${what} [${box.left}, ${box.right}] lies inside [${outer.left}, ${outer.right}]`);
}

function assertFits(r, size) {
  assert.ok(r.scrollWidth <= r.view, `${size}: nothing sticks out to the right (${r.scrollWidth} > ${r.view})`);
  assertInside(r.card, { left: 0, right: r.view }, `${size}: the card`);
  for (const part of ['status', 'stat', 'paste', 'lastFormat']) assertInside(r[part], r.card, `${size}: ${part}`);
}

test('a long raw error wraps inside the card and is shown whole', async (t) => {
  for (const [width, height] of SIZES) {
    for (const [i, error] of RAW_ERRORS.entries()) {
      await t.test(`${width}x${height} #${i + 1}`, () => env.pool(async (page) => {
        await page.setViewportSize({ width, height });
        await page.fill('#url', 'https://video.example/1');
        await page.click('#go');
        await sendLines(page, `${error}\n`, 'END 1\n');
        const r = await layout(page);
        assert.match(r.text, /^Laden hat nicht geklappt: .*letzter-fehler\.txt\)$/);
        assertFits(r, `${width}x${height}`);
        assert.equal(r.cut, false, 'the error is not cut off');
        if (width === 960) assert.ok(r.height > 1.5 * r.lineHeight, 'at the smallest size the error wraps');
      }));
    }
  }
});

test('a long title while loading is shortened to one line inside the card', async (t) => {
  for (const [width, height] of SIZES) {
    await t.test(`${width}x${height}`, () => env.pool(async (page) => {
      await page.setViewportSize({ width, height });
      await page.fill('#url', 'https://video.example/1');
      await page.click('#go');
      await sendLines(page, `TITLE ${LONG_TITLE}\n`, 'PROG 12.5%|1.00MiB/s|00:42\n');
      const r = await layout(page);
      assertFits(r, `${width}x${height}`);
      assert.equal(r.cut, true, 'the title is shortened');
      assert.ok(r.height < 1.5 * r.lineHeight, 'one line only');
    }));
  }
});

// What the downloader page tells assistive technology, read from Chromium's accessibility
// tree: the link field's label, which format is chosen, and the status as a polite live region.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, sendLines } from './support/harness.mjs';

const env = useBrowser('/kelvo-downloader/index.html');
const pool = (fn) => env.pool(fn);

// The tree's nodes that are not ignored, each as role, name, its properties and the text below it.
async function tree(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const text = (n) => (n.role?.value === 'StaticText' ? n.name.value
      : (n.childIds || []).map((id) => text(byId.get(id) || {})).join(''));
    return nodes.filter((n) => !n.ignored).map((n) => ({
      role: n.role?.value, name: n.name?.value ?? '', text: text(n),
      props: Object.fromEntries((n.properties || []).map((p) => [p.name, p.value.value])),
    }));
  } finally {
    await cdp.detach();
  }
}

const formats = (nodes) => nodes.filter((n) => n.role === 'button' && 'pressed' in n.props)
  .map((n) => [n.name, n.props.pressed]);
const pressedOnly = (nodes) => formats(nodes).filter(([, pressed]) => pressed === 'true').map(([name]) => name);

test('the link field is named by its label and the formats form a named group', () => pool(async (page) => {
  const nodes = await tree(page);
  const field = nodes.find((n) => n.role === 'textbox');
  // The label's text, as the style sheet shows it in capitals.
  assert.equal(field.name.toLowerCase(), 'link');
  assert.equal(nodes.find((n) => n.role === 'group').name.toLowerCase(), 'format');
  assert.deepEqual(formats(nodes), [
    ['Für den Schnitt MP4 · H.264 · bis 1080p', 'true'],
    ['Beste Qualität MP4 · bis 4K', 'false'],
    ['Klein MP4 · 720p', 'false'],
    ['Ton · MP3 beste Qualität', 'false'],
    ['Ton · WAV unkomprimiert', 'false'],
    ['Ton · M4A Original', 'false'],
  ]);
}));

test('the pressed state follows the chosen format, and stays while a run locks the formats', () => pool(async (page) => {
  await page.click('#fmt .opt[data-v="mp3"]');
  assert.deepEqual(pressedOnly(await tree(page)), ['Ton · MP3 beste Qualität']);
  await page.fill('#url', 'https://video.example/1');
  await page.click('#go');
  await page.click('#fmt .opt[data-v="p720"]');
  assert.deepEqual(pressedOnly(await tree(page)), ['Ton · MP3 beste Qualität']);
  await sendLines(page, 'END 0\n');
  await page.click('#fmt .opt[data-v="p720"]');
  assert.deepEqual(pressedOnly(await tree(page)), ['Klein MP4 · 720p']);
}));

test('the status line is a polite live region holding only the status', () => pool(async (page) => {
  await page.fill('#url', 'https://video.example/1');
  await page.click('#go');
  await sendLines(page, 'TITLE Clip\nPROG 42.3%|1.50MiB/s|00:04\n');
  const status = (await tree(page)).filter((n) => n.role === 'status');
  assert.equal(status.length, 1);
  assert.equal(status[0].props.live, 'polite');
  // The speed and time left change with every progress line: they stay out of it.
  assert.equal(status[0].text, 'Lädt: Clip');
  await sendLines(page, 'ERROR: Unsupported URL\nEND 1\n');
  assert.equal((await tree(page)).find((n) => n.role === 'status').text, 'Dieser Link wird nicht unterstützt.');
}));

test('a progress line that keeps the status text leaves its text node in place', () => pool(async (page) => {
  await page.fill('#url', 'https://video.example/1');
  await page.click('#go');
  await sendLines(page, 'TITLE Clip\nPROG 1%|1KiB/s|00:09\n');
  const same = await page.evaluate(() => new Promise((resolve) => {
    const changes = [];
    new MutationObserver((m) => changes.push(...m)).observe(document.getElementById('st'),
      { childList: true, characterData: true, subtree: true });
    window.kelvoTask('PROG 2%|2KiB/s|00:08\nPROG 3%|3KiB/s|00:07\n');
    setTimeout(() => resolve(changes.length), 0);
  }));
  assert.equal(same, 0);
}));

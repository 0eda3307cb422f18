// The page in Debian's Chromium, headless, served from 127.0.0.1 by the
// test itself: CUT files dropped and a folder picked, the canvas's pixels
// against halocut's PNG of the same files, the palette, the zoom, the cards
// of damaged files, and the downloads, decoded back; nothing asked of any
// other origin, and no error or failed request in the page. Screenshots go
// to the artifacts folder (build/web-tests).

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { unzipSync } from 'fflate';

import {
  cutOfPng, halocut, halocutImage, indexedPng, palettePng, plainPng, rgbaOfIndexed, rings, tempFolder,
} from '../support/fixtures.mjs';
import { openTestHalo } from '../support/module.mjs';
import {
  canvasPixels, card as cardOf, closeViewer as close, clickDownloads, drop as dropOn, openImage as open, openPage,
  screenshot as shoot, settled as settledOn,
} from '../support/page.mjs';
import { kHalocut, kSite } from '../support/paths.mjs';
import { serve } from '../support/server.mjs';

let opened;
let page;
let work;
const files = {};

const drop = (names) => dropOn(page, Object.fromEntries(names.map((name) => [name, files[name]])));
const settled = (count) => settledOn(page, count);
const card = (pathName) => cardOf(page, pathName);
const screenshot = (name) => shoot(page, name);
const openImage = (pathName) => open(page, pathName);
const closeViewer = () => close(page);

// A picture (97 x 61, with its PAL), one whose PAL is spelled otherwise,
// one without a PAL, a damaged one, and one larger than the page opens.
async function makeFixtures() {
  const folder = work.folder;
  const picture = cutOfPng(folder, 'rings', rings(97, 61));
  files['rings.cut'] = picture.cut;
  files['rings.PAL'] = picture.pal;
  const stripes = cutOfPng(folder, 'PHOTO', palettePng({
    width: 40, height: 30, pick: (x, y) => (x >> 2) + 10 * (y >> 3), palette: (i) => [255 - i, i * 7, i * 3],
  }));
  files['PHOTO.CUT'] = stripes.cut;
  files['photo.pal'] = stripes.pal;
  files['nopal.cut'] = picture.cut;
  files['broken.cut'] = picture.cut.subarray(0, Math.floor(picture.cut.length / 2));
  // 8193 x 8192 pixels is one row more than the page's 8192 x 8192, and the
  // header alone says so: the rest of the file is not needed.
  const halo = await openTestHalo();
  const huge = halo.save(8193, 8192, new Uint8Array(8193 * 8192), new Uint8Array(768));
  assert.ok(huge.ok);
  files['huge.cut'] = huge.cut.subarray(0, 4096);
  files['readme.txt'] = new TextEncoder().encode('not an image');
  files['convert.png'] = plainPng({
    width: 45, height: 20, channels: 3, sample: (x, y, c) => [(x % 9) * 30, (y % 5) * 60, (x + y) % 3 ? 40 : 200][c],
  });
  files['many.png'] = plainPng({ width: 300, height: 2, channels: 3, sample: (x, y, c) => [x & 255, x >> 8, y][c] });
  for (const [name, bytes] of Object.entries(files)) {
    writeFileSync(path.join(folder, name), bytes);
  }
}

before(async () => {
  work = tempFolder();
  await makeFixtures();
  opened = await openPage();
  page = opened.page;
  await drop(Object.keys(files));
  // Every CUT image and PNG gets a card; readme.txt and the PAL files do not.
  await settled(7);
});

after(async () => {
  await opened?.close();
  work?.remove();
});

describe('dropped files', () => {
  test('a card for each image, palettes paired by name in any case', async () => {
    await screenshot('grid');
    const rings = await card('rings.cut');
    assert.equal(rings.state, 'ready');
    assert.equal(rings.palette, 'found');
    assert.match(rings.meta, /^97 × 61 · /);
    const photo = await card('PHOTO.CUT');
    assert.equal(photo.palette, 'found');
    assert.match(photo.note, /photo\.pal/);
    const notes = await page.$eval('#notes', (node) => node.textContent);
    assert.match(notes, /readme\.txt/);
  });

  test('an image without its PAL file is grey, and the card says so', async () => {
    const nopal = await card('nopal.cut');
    assert.equal(nopal.state, 'ready');
    assert.equal(nopal.palette, 'missing');
    assert.match(nopal.note, /no palette file \(nopal\.PAL\): shown in grey/);
  });

  test('damaged and oversized files show the filter\'s sentence on their card', async () => {
    const broken = await card('broken.cut');
    assert.equal(broken.state, 'failed');
    let stderr = '';
    try {
      halocut('check', path.join(work.folder, 'broken.cut'));
    } catch (error) {
      stderr = error.stderr;
    }
    assert.ok(broken.error.length > 0 && stderr.includes(broken.error), `"${broken.error}" in "${stderr}"`);
    const huge = await card('huge.cut');
    assert.equal(huge.state, 'failed');
    assert.match(huge.error, /8193 x 8192/);
    assert.doesNotMatch(huge.error, /truncated/);
  });
});

describe('the viewer', () => {
  const shown = [
    ['rings.cut', 'rings.cut'],
    ['PHOTO.CUT', 'PHOTO.CUT'],
    ['nopal.cut', null],
  ];
  for (const [name, withPalette] of shown) {
    test(`${name}: the canvas holds the pixels of halocut's PNG`, async () => {
      // halocut on the same bytes, with the PAL file beside the image or not.
      const folder = path.join(work.folder, `view-${name}`);
      mkdirSync(folder, { recursive: true });
      writeFileSync(path.join(folder, name), files[name]);
      if (withPalette === 'rings.cut') {
        writeFileSync(path.join(folder, 'rings.PAL'), files['rings.PAL']);
      } else if (withPalette === 'PHOTO.CUT') {
        writeFileSync(path.join(folder, 'PHOTO.pal'), files['photo.pal']);
      }
      const want = halocutImage(path.join(folder, name));
      await openImage(name);
      const got = await canvasPixels(page);
      assert.equal(got.width, want.width);
      assert.equal(got.height, want.height);
      assert.ok(Buffer.from(got.rgba, 'base64').equals(Buffer.from(rgbaOfIndexed(want))), 'pixels differ');
      await closeViewer();
    });
  }

  test('the 256 colours as swatches, with index and RGB', async () => {
    await openImage('rings.cut');
    const want = halocutImage(path.join(work.folder, 'rings.cut'));
    const titles = await page.$$eval('#swatches .swatch', (nodes) => nodes.map((node) => node.title));
    assert.equal(titles.length, 256);
    for (const i of [0, 1, 77, 255]) {
      const [red, green, blue] = want.palette.subarray(3 * i, 3 * i + 3);
      assert.equal(titles[i], `index ${i}: ${red}, ${green}, ${blue}`);
    }
    await page.hover('#swatches .swatch[data-index="200"]');
    const [red, green, blue] = want.palette.subarray(600, 603);
    assert.match(await page.$eval('#swatch-readout', (node) => node.textContent), new RegExp(`^index 200: ${red}, ${green}, ${blue} `));
    await screenshot('viewer');
    await closeViewer();
  });

  test('zoom in whole steps, and the pixel under the pointer', async () => {
    await openImage('rings.cut');
    const size = () => page.$eval('#canvas', (canvas) => canvas.getBoundingClientRect().width);
    await page.keyboard.press('1');
    assert.equal(await size(), 97);
    await page.keyboard.press('+');
    assert.equal(await size(), 194);
    await page.click('#zoom-in');
    assert.equal(await size(), 291);
    await page.keyboard.press('-');
    assert.equal(await size(), 194);
    await page.click('#zoom-one');
    await page.click('#zoom-out');
    // Every other pixel of every other row: 49 of the 97 columns.
    assert.equal(await size(), 49);
    await page.keyboard.press('0');
    const fit = await page.$eval('#viewer', (node) => node.dataset.zoom);
    const stage = await page.$eval('#stage', (node) => [node.clientWidth, node.clientHeight]);
    // The stage is wider than tall here: its height decides.
    assert.equal(fit, `${Math.floor(stage[1] / 61) * 100}%`);

    // At 300 %, pixel (40, 20) covers screen pixels 120..122 across.
    await page.keyboard.press('1');
    await page.keyboard.press('+');
    await page.keyboard.press('+');
    const box = await page.$eval('#canvas', (canvas) => {
      canvas.scrollIntoView({ block: 'start' });
      const rect = canvas.getBoundingClientRect();
      return { left: rect.left, top: rect.top };
    });
    await page.mouse.move(box.left + 40 * 3 + 1.5, box.top + 20 * 3 + 1.5);
    const want = halocutImage(path.join(work.folder, 'rings.cut'));
    const index = want.indices[20 * 97 + 40];
    const readout = await page.$eval('#pointer', (node) => node.textContent);
    assert.match(readout, new RegExp(`^x 40, y 20: index ${index}: `));
    await screenshot('zoomed');
    await closeViewer();
  });
});

describe('downloads', () => {
  test('an indexed PNG, decoded back: the same indices and palette', async () => {
    const saved = await clickDownloads(opened, '.card[data-path="rings.cut"] .action-png', 1);
    assert.deepEqual(Object.keys(saved), ['rings.png']);
    const got = indexedPng(readFileSync(saved['rings.png']));
    const want = halocutImage(path.join(work.folder, 'rings.cut'));
    assert.deepEqual(got.indices, want.indices);
    assert.deepEqual(got.palette, want.palette);
  });

  test('all images as a ZIP of PNGs', async () => {
    const saved = await clickDownloads(opened, '#download-all', 1);
    assert.deepEqual(Object.keys(saved), ['cut-images.zip']);
    const zip = unzipSync(readFileSync(saved['cut-images.zip']));
    assert.deepEqual(Object.keys(zip).sort(), ['PHOTO.png', 'convert.png', 'many.png', 'nopal.png', 'rings.png']);
    const want = halocutImage(path.join(work.folder, 'rings.cut'));
    assert.deepEqual(indexedPng(zip['rings.png']).indices, want.indices);
  });

  test('a PNG to CUT + PAL, byte for byte what halocut writes', async () => {
    const converted = await card('convert.cut');
    assert.equal(converted.state, 'ready');
    const saved = await clickDownloads(opened, '.card[data-path="convert.cut"] .action-cut', 2);
    assert.deepEqual(Object.keys(saved).sort(), ['convert.PAL', 'convert.cut']);
    const want = cutOfPng(path.join(work.folder), 'convert', files['convert.png']);
    assert.ok(readFileSync(saved['convert.cut']).equals(want.cut));
    assert.ok(readFileSync(saved['convert.PAL']).equals(want.pal));
  });

  test('a PNG of more than 256 colours is reduced as halocut reduces it, and says so', async () => {
    const many = await card('many.cut');
    assert.equal(many.state, 'ready');
    assert.match(many.note, /; 600 colours reduced to 256, dithered/);
    const saved = await clickDownloads(opened, '.card[data-path="many.cut"] .action-cut', 2);
    assert.deepEqual(Object.keys(saved).sort(), ['many.PAL', 'many.cut']);
    const want = cutOfPng(path.join(work.folder), 'many', files['many.png']);
    assert.ok(readFileSync(saved['many.cut']).equals(want.cut));
  });
});

describe('the rescue of a damaged file', () => {
  // halocut's rescue of the same bytes: its report's fields, and its PNG.
  function halocutRescue(name) {
    const folder = path.join(work.folder, `rescue-${name}`);
    mkdirSync(folder, { recursive: true });
    const cutPath = path.join(folder, name);
    writeFileSync(cutPath, files[name]);
    const fields = JSON.parse(halocut('check', '--rescue', '--json', cutPath));
    const pngPath = path.join(folder, 'rescued.png');
    halocut('convert', '-q', '--rescue', cutPath, pngPath);
    return { fields, image: indexedPng(readFileSync(pngPath)) };
  }

  test('only a damaged file\'s card offers it', async () => {
    assert.ok((await card('broken.cut')).actions.includes('Rescue'));
    for (const name of ['huge.cut', 'rings.cut']) {
      assert.ok(!(await card(name)).actions.includes('Rescue'), name);
    }
  });

  test('the card shows what came back, its filled rows marked, and downloads it', async () => {
    const want = halocutRescue('broken.cut');
    assert.ok(want.fields.rows_filled > 0, 'the fixture has rows to fill');
    await page.click('.card[data-path="broken.cut"] .action-rescue');
    await page.waitForFunction(() => document.querySelector('.card[data-path="broken.cut"]').dataset.state === 'ready',
      { timeout: 30_000 });
    await screenshot('rescued');
    const rescued = await card('broken.cut');
    assert.deepEqual(rescued.actions, ['CUT + PAL', 'PNG']);
    assert.equal(rescued.width, want.fields.width);
    assert.equal(rescued.height, want.fields.height);
    const marked = await page.$eval('.card[data-path="broken.cut"]', (node) => ({
      filled: JSON.parse(node.dataset.filledRows),
      partial: JSON.parse(node.dataset.partialRows),
    }));
    assert.deepEqual(marked, { filled: want.fields.filled_rows, partial: want.fields.partial_rows });
    // The report is halocut's sentence.
    const checked = path.join(work.folder, 'rescue-broken.cut', 'broken.cut');
    const check = spawnSync(kHalocut, ['check', '--rescue', checked], { encoding: 'utf8' });
    const line = check.stdout.trim();
    assert.ok(line.startsWith(`${checked}: rescued `), line);
    const sentence = line.slice(checked.length + 2);
    assert.ok(rescued.note.includes(`; ${sentence}; `), `"${sentence}" in "${rescued.note}"`);

    // The thumbnail: the last row is filled, and striped in magenta; the first is the image's.
    const thumbnail = await canvasPixels(page, '.card[data-path="broken.cut"] .thumb');
    const rgba = Buffer.from(thumbnail.rgba, 'base64');
    const pixel = (x, y) => [...rgba.subarray(4 * (y * thumbnail.width + x), 4 * (y * thumbnail.width + x) + 3)];
    const last = thumbnail.height - 1;
    const stripes = [0, 1, 2, 3].map((x) => pixel(x, last)).filter(([r, g, b]) => r === 255 && g === 0 && b === 255);
    assert.equal(stripes.length, 2, 'a filled row is striped');
    const top = [0, 1, 2, 3].map((x) => pixel(x, 0));
    assert.ok(top.every(([r, g, b]) => !(r === 255 && g === 0 && b === 255)), 'an exact row is not');

    const png = await clickDownloads(opened, '.card[data-path="broken.cut"] .action-png', 1);
    assert.deepEqual(Object.keys(png), ['broken.png']);
    const got = indexedPng(readFileSync(png['broken.png']));
    assert.deepEqual(got.indices, want.image.indices);
    assert.deepEqual(got.palette, want.image.palette);

    // The repaired CUT + PAL is a sound file, of the rescued image.
    const saved = await clickDownloads(opened, '.card[data-path="broken.cut"] .action-cut', 2);
    assert.deepEqual(Object.keys(saved).sort(), ['broken.PAL', 'broken.cut']);
    const folder = path.join(work.folder, 'repaired');
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, 'broken.cut'), readFileSync(saved['broken.cut']));
    writeFileSync(path.join(folder, 'broken.PAL'), readFileSync(saved['broken.PAL']));
    const repaired = halocutImage(path.join(folder, 'broken.cut'));
    assert.deepEqual(repaired.indices, want.image.indices);
    assert.deepEqual(repaired.palette, want.image.palette);
  });

  test('a file whose header alone is damaged offers it too, and comes back whole', async () => {
    const bytes = Buffer.from(files['rings.cut']);
    bytes.writeUInt16LE(7, 4);  // the reserved word set: the probe refuses the file
    files['reserved.cut'] = bytes;
    await drop(['reserved.cut']);
    await settled(8);
    assert.ok((await card('reserved.cut')).actions.includes('Rescue'));
    const want = halocutRescue('reserved.cut');
    assert.equal(want.fields.replaced.reserved, 7);
    await page.click('.card[data-path="reserved.cut"] .action-rescue');
    await page.waitForFunction(() => document.querySelector('.card[data-path="reserved.cut"]').dataset.state === 'ready',
      { timeout: 30_000 });
    const rescued = await card('reserved.cut');
    assert.equal(rescued.width, 97);
    assert.equal(rescued.height, 61);
    const marked = await page.$eval('.card[data-path="reserved.cut"]', (node) => ({
      filled: JSON.parse(node.dataset.filledRows),
      partial: JSON.parse(node.dataset.partialRows),
    }));
    assert.deepEqual(marked, { filled: [], partial: [] });
    const png = await clickDownloads(opened, '.card[data-path="reserved.cut"] .action-png', 1);
    assert.deepEqual(indexedPng(readFileSync(png['reserved.png'])).indices, want.image.indices);
  });
});

describe('a folder', () => {
  test('picked through the folder input: every image with its path and palette', async () => {
    const folder = path.join(work.folder, 'disk');
    mkdirSync(path.join(folder, 'inner'), { recursive: true });
    writeFileSync(path.join(folder, 'A.CUT'), files['rings.cut']);
    writeFileSync(path.join(folder, 'a.pal'), files['rings.PAL']);
    writeFileSync(path.join(folder, 'inner', 'b.cut'), files['PHOTO.CUT']);
    const input = await page.$('#pick-folder');
    await input.uploadFile(folder);
    await settled(10);
    const first = await card('disk/A.CUT');
    assert.equal(first.palette, 'found');
    const second = await card('disk/inner/b.cut');
    assert.equal(second.palette, 'missing');
    assert.equal(second.state, 'ready');
  });
});

describe('the page keeps to itself', () => {
  test('it works offline once loaded', async () => {
    await page.setOfflineMode(true);
    try {
      files['offline.cut'] = files['PHOTO.CUT'];
      await drop(['offline.cut']);
      await settled(11);
      assert.equal((await card('offline.cut')).state, 'ready');
    } finally {
      await page.setOfflineMode(false);
    }
  });

  test('no request left its own origin, and nothing failed in the page', () => {
    const outside = opened.requests.filter((url) => !url.startsWith(`${opened.server.origin}/`) && !url.startsWith('blob:'));
    assert.deepEqual(outside, []);
    // The icon among the requests, answered: no request failed, no error in the console.
    assert.ok(opened.requests.includes(`${opened.server.origin}/icon.svg`), 'the icon is asked for');
    assert.deepEqual(opened.problems, []);
  });
});

describe('a page whose module cannot start', () => {
  test('says so, and every card fails with the reason rather than waiting', async () => {
    // The page served without its .wasm file, as a misconfigured server would.
    const site = path.join(work.folder, 'no-wasm');
    cpSync(kSite, site, { recursive: true });
    rmSync(path.join(site, 'drhalo.wasm'));
    const broken = await serve(site);
    const other = await opened.chromium.browser.newPage();
    try {
      await other.goto(`${broken.origin}/`);
      await other.waitForFunction(() => document.querySelector('#notes').textContent.includes('cannot read images'),
        { timeout: 30_000 });
      const input = await other.$('#pick-files');
      await input.uploadFile(path.join(work.folder, 'rings.cut'));
      await other.waitForFunction(() => document.querySelector('.card')?.dataset.state === 'failed', { timeout: 30_000 });
      const error = await other.$eval('.card .error', (node) => node.textContent);
      assert.match(error, /the decoder could not start/);
    } finally {
      await other.close();
      await broken.close();
    }
  });
});

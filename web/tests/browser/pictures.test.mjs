// Pictures to CUT in Debian's Chromium, with real files made at test time:
// photographs (GraphicsMagick's rose) as PNG, JPEG, BMP, WebP (cwebp), AVIF
// (avifenc), a GIF of two frames and an ICO (ImageMagick), each converted
// in the page; for PNG inputs, a table of choices whose CUT and PAL must be
// byte for byte what halocut convert writes with the same options; the
// before and after view; and a 4096 x 4096 photograph converted in the
// worker with a progress bar, cancelled, and converted again.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { decode } from 'fast-png';

import {
  cutOfPng, grainyPng, halocutImage, halocutOptions, palettePng, photograph, plainPng, rgbaOfIndexed, rings,
  tempFolder,
} from '../support/fixtures.mjs';
import {
  canvasPixels, card, clickDownloads, drop, openImage, openPage, screenshot, settled, viewerShows,
} from '../support/page.mjs';

let opened;
let page;
let work;
const files = {};

function write(name, bytes) {
  files[name] = bytes;
  writeFileSync(path.join(work.folder, name), bytes);
  return path.join(work.folder, name);
}

function fileOf(name) {
  return path.join(work.folder, name);
}

function makeFixtures() {
  const folder = work.folder;
  write('rose.png', photograph(folder, 'rose', { width: 280, height: 184 }).bytes);
  write('photo.png', photograph(folder, 'photo', { width: 560, height: 368 }).bytes);
  execFileSync('gm', ['convert', fileOf('photo.png'), '-quality', '90', fileOf('photo.jpg')]);
  execFileSync('gm', ['convert', fileOf('rose.png'), fileOf('rose.bmp')]);
  execFileSync('cwebp', ['-quiet', '-q', '90', fileOf('rose.png'), '-o', fileOf('rose.webp')]);
  execFileSync('avifenc', ['-s', '8', '--min', '8', '--max', '16', fileOf('rose.png'), fileOf('rose.avif')], { stdio: 'ignore' });
  // Two frames: the rose, then blue. The first is the picture.
  execFileSync('gm', ['convert', '-delay', '20', fileOf('rose.png'), '-size', '280x184', 'xc:blue', fileOf('frames.gif')]);
  execFileSync('convert-im6.q16', [fileOf('rose.png'), '-crop', '48x48+100+60', '+repage', fileOf('icon-source.png')]);
  execFileSync('convert-im6.q16', [fileOf('icon-source.png'), fileOf('icon.ico')]);
  for (const name of ['photo.jpg', 'rose.bmp', 'rose.webp', 'rose.avif', 'frames.gif', 'icon-source.png', 'icon.ico']) {
    files[name] = readFileSync(fileOf(name));
  }
  write('drawing.svg', new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>'));
  write('grain16.png', grainyPng({ width: 120, height: 90, depth: 16, seed: 9 }));
  write('rings.png', rings(97, 61));
  write('clear.png', plainPng({
    width: 40, height: 30, channels: 4, sample: (x, y, c) => [x * 6, y * 8, (x * y) & 255, x < 5 ? 0 : 255][c],
  }));
  // The fixed palettes: a PAL file, a GIF's colour table; and a JPEG, which is none.
  write('fixed.PAL', cutOfPng(folder, 'fixed', palettePng({
    width: 16, height: 4, colours: 64, pick: (x, y) => x + 16 * y, palette: (i) => [(i * 37) & 255, (i * 71) & 255, i * 4],
  })).pal);
  execFileSync('gm', ['convert', 'rose:', '-colors', '40', fileOf('fixed.gif')]);
  files['fixed.gif'] = readFileSync(fileOf('fixed.gif'));
  write('big.jpg', photograph(folder, 'big', { width: 4096, height: 4096, extension: 'jpg' }).bytes);
}

// The page's choices, set as a person sets them: { colours, dither,
// palette: 'vga' or a palette file's name }.
async function setChoices({ colours = 256, dither = true, palette = null } = {}) {
  await page.$eval('#dither', (node, on) => {
    node.checked = on;
  }, dither);
  const which = palette === null ? 'own' : palette === 'vga' ? 'vga' : 'file';
  await page.select('#palette-choice', which);
  if (which === 'own') {
    await page.$eval('#colours', (node, count) => {
      node.value = count;
      node.dispatchEvent(new Event('change'));
    }, colours);
  } else if (which === 'file') {
    const input = await page.$('#palette-file');
    await input.uploadFile(fileOf(palette));
    await page.waitForFunction((name) => document.querySelector('#choices').dataset.palette === name, {}, palette);
  }
}

// halocut convert's options for the same choices.
function optionsOf({ colours = 256, dither = true, palette = null } = {}) {
  return halocutOptions({ colours, dither, palette: palette && palette !== 'vga' ? { file: fileOf(palette) } : palette });
}

async function waitReady(pathName, timeout = 60_000) {
  await page.waitForFunction((name) => {
    const state = document.querySelector(`.card[data-path="${name}"]`)?.dataset.state;
    return state === 'ready' || state === 'failed';
  }, { timeout }, pathName);
  return card(page, pathName);
}

// A card's CUT + PAL, downloaded: { cut, pal, cutPath }.
let downloaded = 0;
async function downloadCut(pathName) {
  const saved = await clickDownloads(opened, `.card[data-path="${pathName}"] .action-cut`, 2);
  // By their names again, side by side, as halocut finds a CUT image's PAL.
  const folder = path.join(work.folder, `downloaded-${++downloaded}`);
  mkdirSync(folder);
  const base = pathName.replace(/\.cut$/, '');
  const cutPath = path.join(folder, `${base}.cut`);
  copyFileSync(saved[`${base}.cut`], cutPath);
  copyFileSync(saved[`${base}.PAL`], path.join(folder, `${base}.PAL`));
  return { cut: readFileSync(cutPath), pal: readFileSync(path.join(folder, `${base}.PAL`)), cutPath };
}

// RGB samples of RGBA pixels.
function rgbOf(rgba) {
  const rgb = new Uint8Array((rgba.length / 4) * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    rgb.set(rgba.subarray(i, i + 3), j);
  }
  return rgb;
}

// The RGB pixels of a CUT image as halocut reads it.
function cutRgb(cutPath) {
  return rgbOf(rgbaOfIndexed(halocutImage(cutPath, work.folder)));
}

// The RGB pixels GraphicsMagick decodes from a file (`frame` of a GIF).
function gmRgb(file) {
  return new Uint8Array(execFileSync('gm', ['convert', file, '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 28 }));
}

function psnr(a, b) {
  assert.equal(a.length, b.length);
  let sum = 0;
  for (let i = 0; i < a.length; i++) {
    sum += (a[i] - b[i]) ** 2;
  }
  return sum === 0 ? Infinity : 10 * Math.log10((255 * 255) / (sum / a.length));
}

before(async () => {
  work = tempFolder();
  makeFixtures();
  opened = await openPage();
  page = opened.page;
});

after(async () => {
  await opened?.close();
  work?.remove();
});

describe('pictures of every kind the browser decodes', () => {
  // Each by a name of its own: a picture's card is its CUT image's, by the base name.
  const kinds = ['photo.jpg', 'rose.webp', 'rose.avif', 'rose.bmp', 'frames.gif', 'icon.ico'];
  const renamed = { 'rose.webp': 'webp.webp', 'rose.avif': 'avif.avif', 'rose.bmp': 'bmp.bmp' };
  const given = (name) => renamed[name] ?? name;
  const cardOf = (name) => given(name).replace(/\.[^.]*$/, '.cut');

  before(async () => {
    await drop(page, Object.fromEntries([...kinds, 'drawing.svg'].map((name) => [given(name), files[name]])));
    // The drawing gets no card.
    await settled(page, kinds.length);
  });

  test('each becomes a CUT image, and a drawing is named as not converted', async () => {
    await screenshot(page, 'pictures');
    for (const name of kinds) {
      const got = await card(page, cardOf(name));
      assert.equal(got.state, 'ready', `${name}: ${got.error}`);
      assert.ok(got.note.includes(`from ${given(name)}`), got.note);
      assert.deepEqual(got.actions, ['CUT + PAL', 'PNG', 'Convert again']);
    }
    assert.match((await card(page, 'photo.cut')).note, /colours reduced to 256, dithered/);
    assert.match(await page.$eval('#notes', (node) => node.textContent), /Drawings are not converted .*drawing\.svg/);
  });

  test('a BMP and an ICO give the bytes halocut writes for the same pixels', async () => {
    // halocut reads the BMP itself; the ICO holds the pixels of icon-source.png.
    const bmp = await downloadCut('bmp.cut');
    const wantBmp = cutOfPng(work.folder, 'bmp-reference', files['rose.bmp']);
    assert.ok(bmp.cut.equals(wantBmp.cut) && bmp.pal.equals(wantBmp.pal), 'the BMP\'s CUT and PAL');
    const ico = await downloadCut('icon.cut');
    const wantIco = cutOfPng(work.folder, 'ico-reference', files['icon-source.png']);
    assert.ok(ico.cut.equals(wantIco.cut) && ico.pal.equals(wantIco.pal), 'the ICO\'s CUT and PAL');
  });

  test('a GIF gives its first frame, colour for colour', async () => {
    const gif = await downloadCut('frames.cut');
    assert.deepEqual(cutRgb(gif.cutPath), gmRgb(`${fileOf('frames.gif')}[0]`));
  });

  test('JPEG, WebP and AVIF photographs: the picture in 256 colours', async () => {
    // Against the photograph each was made from: the lossy format's loss
    // and the reduction's together.
    for (const [name, source] of [['photo.jpg', 'photo.png'], ['rose.webp', 'rose.png'], ['rose.avif', 'rose.png']]) {
      const made = await downloadCut(cardOf(name));
      const quality = psnr(cutRgb(made.cutPath), rgbOf(toRgba(decode(files[source]))));
      assert.ok(quality > 25, `${name}: ${quality.toFixed(1)} dB`);
    }
  });
});

// fast-png's RGB (or RGBA) samples as RGBA.
function toRgba(png) {
  if (png.channels === 4) {
    return png.data;
  }
  const rgba = new Uint8Array(png.width * png.height * 4);
  for (let i = 0, j = 0; i < png.data.length; i += 3, j += 4) {
    rgba.set(png.data.subarray(i, i + 3), j);
    rgba[j + 3] = 255;
  }
  return rgba;
}

describe('the choices, byte for byte what halocut convert writes', () => {
  // PNG pictures, where the page and halocut see the same pixels.
  const table = [
    ['rose.png', {}],
    ['rose.png', { dither: false }],
    ['rose.png', { colours: 16 }],
    ['rose.png', { colours: 16, dither: false }],
    ['rose.png', { palette: 'vga' }],
    ['rose.png', { palette: 'vga', dither: false }],
    ['rose.png', { palette: 'fixed.PAL' }],
    ['rose.png', { palette: 'fixed.gif', dither: false }],
    ['grain16.png', { colours: 16 }],
    ['rings.png', { colours: 16 }],
    ['rings.png', { palette: 'vga' }],
    ['clear.png', {}],
  ];
  for (const [i, [name, choices]] of table.entries()) {
    const label = `${name} with ${optionsOf(choices).map((word) => path.basename(word)).join(' ') || 'no options'}`;
    test(label, async () => {
      await setChoices(choices);
      const given = `${i}-${name}`;
      await drop(page, { [given]: files[name] });
      const pathName = given.replace(/\.png$/, '.cut');
      const got = await waitReady(pathName);
      assert.equal(got.state, 'ready', got.error);
      const made = await downloadCut(pathName);
      const want = cutOfPng(work.folder, 'reference', files[name], optionsOf(choices));
      assert.ok(made.cut.equals(want.cut), `${label}: the CUT file`);
      assert.ok(made.pal.equals(want.pal), `${label}: the PAL file`);
      if (name === 'clear.png') {
        assert.match(got.note, /transparency lost: a CUT image has no alpha/);
        assert.match(want.notes, /transparency lost: a CUT image has no alpha/);
      }
    });
  }

  test('a palette file that is none is refused in halocut\'s words, and nothing converts without one', async () => {
    await page.select('#palette-choice', 'file');
    const input = await page.$('#palette-file');
    await input.uploadFile(fileOf('photo.jpg'));
    await page.waitForFunction(() => document.querySelector('#palette-note').textContent.includes('not a JPEG'));
    assert.equal(await page.$eval('#palette-note', (node) => node.textContent),
      'photo.jpg: a palette is a PAL file, a palette PNG or a GIF, not a JPEG image');
    await drop(page, { 'nopalette.png': files['rose.png'] });
    const got = await waitReady('nopalette.cut');
    assert.equal(got.state, 'failed');
    assert.match(got.error, /no palette file picked/);
    await setChoices({});
  });
});

describe('before and after', () => {
  test('the picture as it was beside its CUT image, at the same zoom, both under the pointer', async () => {
    await setChoices({ colours: 16 });
    await drop(page, { 'compare.png': files['rose.png'] });
    assert.equal((await waitReady('compare.cut')).state, 'ready');
    const made = await downloadCut('compare.cut');
    await openImage(page, 'compare.cut');
    await page.keyboard.press('b');
    await page.waitForFunction(() => document.querySelector('#viewer').dataset.compare === 'true');
    const rose = decode(files['rose.png']);
    const before = await canvasPixels(page, '#original');
    assert.deepEqual(new Uint8Array(Buffer.from(before.rgba, 'base64')), toRgba(rose));
    const after = await canvasPixels(page, '#canvas');
    assert.deepEqual(rgbOf(new Uint8Array(Buffer.from(after.rgba, 'base64'))), cutRgb(made.cutPath));
    await page.keyboard.press('+');
    const sizes = await page.$$eval('#stage canvas', (nodes) => nodes.map((node) => {
      const box = node.getBoundingClientRect();
      return [box.width, box.height];
    }));
    assert.deepEqual(sizes[0], sizes[1]);
    const box = await page.$eval('#original', (node) => {
      const rect = node.getBoundingClientRect();
      return { left: rect.left, top: rect.top };
    });
    const zoom = await page.$eval('#viewer', (node) => node.dataset.zoom);
    const scale = Number(zoom.slice(0, -1)) / 100;
    await page.mouse.move(box.left + 30 * scale + 1, box.top + 20 * scale + 1);
    const at = 3 * (20 * 280 + 30);
    const [red, green, blue] = rose.data.subarray(at, at + 3);
    assert.match(await page.$eval('#pointer', (node) => node.textContent),
      new RegExp(`^x 30, y 20: index \\d+: .*; before ${red}, ${green}, ${blue} `));
    await screenshot(page, 'before-after');
    await page.keyboard.press('Escape');
    await setChoices({});
  });
});

describe('a large photograph', () => {
  test('4096 x 4096: a progress bar in its card, the page free meanwhile; Cancel ends it, and it converts again', async () => {
    await drop(page, { 'big.jpg': files['big.jpg'] });
    const progress = () => page.$eval('.card[data-path="big.cut"]', (node) => Number(node.dataset.progress ?? -1));
    await page.waitForFunction(() => Number(document.querySelector('.card[data-path="big.cut"]')?.dataset.progress) > 0,
      { timeout: 60_000 });
    // The page answers at once while the worker reduces: a frame is drawn.
    const started = performance.now();
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    assert.ok(performance.now() - started < 1000, `a frame took ${performance.now() - started} ms`);
    assert.equal(await page.$eval('.card[data-path="big.cut"] .progress', (node) => node.hidden), false);
    await page.click('.card[data-path="big.cut"] .action-cancel');
    const cancelled = await waitReady('big.cut');
    assert.equal(cancelled.state, 'failed');
    assert.equal(cancelled.error, 'cancelled');
    assert.deepEqual(cancelled.actions, ['Convert again']);

    const seen = [];
    const watch = setInterval(() => progress().then((value) => seen.push(value), () => {}), 50);
    try {
      await page.click('.card[data-path="big.cut"] .action-again');
      await page.waitForFunction(() => document.querySelector('.card[data-path="big.cut"]')?.dataset.state === 'pending');
      const done = await waitReady('big.cut', 180_000);
      assert.equal(done.state, 'ready', done.error);
      assert.match(done.note, /colours reduced to 256, dithered/);
      assert.match(done.meta, /^4096 × 4096 · /);
    } finally {
      clearInterval(watch);
    }
    const told = seen.filter((value) => value >= 0);
    assert.ok(told.some((value) => value > 0 && value < 100), `progress seen: ${[...new Set(told)].join(', ')}`);
    assert.equal(await progress(), 100);
    // The new worker takes the next conversion too.
    await openImage(page, 'big.cut');
    await viewerShows(page, 'big.cut');
    await page.keyboard.press('Escape');
  });
});

describe('the worker', () => {
  test('a picture over the pixel limit is refused by the size the browser decodes, before its pixels are read', async () => {
    // The worker as the page runs it, given a lower limit than the page's
    // 8192 x 8192: the refusal names the size, for PNG (its header) and for
    // a format the browser decodes alike.
    const answers = await page.evaluate(async (pictures) => {
      const worker = new Worker('worker.js', { type: 'module' });
      const results = [];
      try {
        for (const [id, [name, data]] of pictures.entries()) {
          const bytes = Uint8Array.from(atob(data), (char) => char.charCodeAt(0));
          results.push(await new Promise((resolve) => {
            worker.onmessage = (event) => {
              if (event.data.id === id) {
                resolve(event.data);
              }
            };
            worker.postMessage({ id, op: 'convert', name, bytes, maxPixels: 100_000, choices: {} });
          }));
        }
      } finally {
        worker.terminate();
      }
      return results.map((answer) => answer.error?.message ?? 'converted');
    }, [['photo.jpg', files['photo.jpg']], ['photo.png', files['photo.png']]].map(([name, bytes]) =>
      [name, Buffer.from(bytes).toString('base64')]));
    assert.deepEqual(answers, Array(2).fill('560 x 368 is more than the 100,000 pixels this page converts'));
  });
});

describe('the page', () => {
  test('no error and no failed request in the whole suite', () => {
    assert.deepEqual(opened.problems, []);
  });
});

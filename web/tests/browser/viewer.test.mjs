// The viewer in Debian's Chromium, on a screen of 1 and of 1.5 device
// pixels to the CSS pixel: every zoom step covers whole device pixels, and
// the pointer's readout names the pixel drawn under the pointer, whatever
// the zoom, the scale and a layout offset of a fraction of a pixel, as the
// screenshot shows it. And browsing: next and previous by the buttons and
// the keys.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { decode } from 'fast-png';

import { openTestHalo } from '../support/module.mjs';
import { drop, openImage, openPage, screenshot, settled, viewerShows } from '../support/page.mjs';

// A CUT image 301 x 77 whose every pixel's colour names its column and row
// modulo 16 (index x % 16 + 16 * (y % 16); red from the column, green from
// the row), so that a screenshot says which pixel it shows.
const kWidth = 301;
const kHeight = 77;
const kBlue = 128;

function classOf(red, green, blue) {
  if (blue !== kBlue || (red - 8) % 16 !== 0 || (green - 8) % 16 !== 0) {
    return null;
  }
  return { x: (red - 8) / 16, y: (green - 8) / 16 };
}

async function fixtures() {
  const halo = await openTestHalo();
  const indices = new Uint8Array(kWidth * kHeight);
  for (let y = 0; y < kHeight; y++) {
    for (let x = 0; x < kWidth; x++) {
      indices[y * kWidth + x] = (x % 16) + 16 * (y % 16);
    }
  }
  const palette = new Uint8Array(768);
  for (let i = 0; i < 256; i++) {
    palette.set([(i & 15) * 16 + 8, (i >> 4) * 16 + 8, kBlue], 3 * i);
  }
  const grid = halo.save(kWidth, kHeight, indices, palette);
  // Two more to browse through: a small one, and one wider than the stage at 1:1.
  const small = halo.save(40, 30, indices.subarray(0, 1200), palette);
  const wide = halo.save(2000, 40, new Uint8Array(2000 * 40).map((_, i) => i % 200), palette);
  return {
    'grid.cut': grid.cut, 'grid.PAL': grid.pal, 'small.cut': small.cut, 'small.PAL': small.pal,
    'wide.cut': wide.cut, 'wide.PAL': wide.pal,
  };
}

// The keys from 1:1 to each zoom step.
const kZooms = [
  ['1/3', ['1', '-', '-']],
  ['1/2', ['1', '-']],
  ['100%', ['1']],
  ['300%', ['1', '+', '+']],
  ['800%', ['1', '+', '+', '+', '+', '+', '+', '+']],
];

// What the screen shows of the canvas: the screenshot in device pixels, and
// the part of it where the canvas shows through the stage, a pixel in from
// its edges.
async function look(page, ratio) {
  const shot = decode(await page.screenshot());
  const boxes = await page.evaluate(() => {
    const stage = document.querySelector('#stage');
    const s = stage.getBoundingClientRect();
    const c = document.querySelector('#canvas').getBoundingClientRect();
    return {
      stage: { left: s.left + stage.clientLeft, top: s.top + stage.clientTop, width: stage.clientWidth, height: stage.clientHeight },
      canvas: { left: c.left, top: c.top, width: c.width, height: c.height },
    };
  });
  const { stage, canvas } = boxes;
  const area = {
    left: Math.ceil(Math.max(stage.left, canvas.left) * ratio) + 1,
    top: Math.ceil(Math.max(stage.top, canvas.top) * ratio) + 1,
    right: Math.floor(Math.min(stage.left + stage.width, canvas.left + canvas.width) * ratio) - 2,
    bottom: Math.floor(Math.min(stage.top + stage.height, canvas.top + canvas.height) * ratio) - 2,
  };
  const at = (x, y) => {
    const i = (y * shot.width + x) * shot.channels;
    return classOf(shot.data[i], shot.data[i + 1], shot.data[i + 2]);
  };
  return { shot, canvas, area, at };
}

// Along a row and down a column of what is shown: runs of one colour, each
// `num` device pixels long but the cut ones at the ends, each the next
// pixel's, or zoomed out the den-th next's.
function checkSteps(view, zoom, label) {
  const { area, at } = view;
  const step = zoom.startsWith('1/') ? Number(zoom.slice(2)) : 1;
  const span = zoom.endsWith('%') ? Number(zoom.slice(0, -1)) / 100 : 1;
  const walk = (length, classAt, axis) => {
    const runs = [];
    for (let i = 0; i < length; i++) {
      const got = classAt(i);
      assert.ok(got, `${label}: device pixel ${i} along ${axis} is not the image's`);
      const last = runs.at(-1);
      if (last && last.value === got[axis]) {
        last.length++;
      } else {
        runs.push({ value: got[axis], length: 1 });
      }
    }
    assert.ok(runs.length >= 3, `${label}: ${runs.length} runs along ${axis}`);
    for (let i = 1; i < runs.length; i++) {
      assert.equal(runs[i].value, (runs[i - 1].value + step) % 16, `${label}: run ${i} along ${axis}`);
      if (i < runs.length - 1) {
        assert.equal(runs[i].length, span, `${label}: run ${i} along ${axis} is ${runs[i].length} device pixels`);
      }
    }
  };
  const middleY = Math.floor((area.top + area.bottom) / 2);
  const middleX = Math.floor((area.left + area.right) / 2);
  walk(area.right - area.left, (i) => at(area.left + i, middleY), 'x');
  walk(area.bottom - area.top, (i) => at(middleX, area.top + i), 'y');
}

// The pointer on device pixels all over what is shown: the readout's pixel
// is the one the screenshot has there, and near where the layout puts it
// (within a step of 16, which the colours cannot tell apart).
async function checkPointer(page, view, zoom, ratio, label) {
  const { area, canvas, at } = view;
  const scale = zoom.endsWith('%') ? Number(zoom.slice(0, -1)) / 100 : 1 / Number(zoom.slice(2));
  let state = 17;
  const next = (limit) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return (state >>> 8) % limit;
  };
  const points = [[area.left, area.top], [area.right - 1, area.bottom - 1]];
  for (let i = 0; i < 24; i++) {
    points.push([area.left + next(area.right - area.left), area.top + next(area.bottom - area.top)]);
  }
  // Anywhere in the device pixel: by its first edge (where a whole CSS
  // coordinate falls at 1:1), in the middle, by its last.
  const within = [0.02, 0.5, 0.98];
  for (const [i, [x, y]] of points.entries()) {
    const shown = at(x, y);
    await page.mouse.move((x + within[i % 3]) / ratio, (y + within[(i + 1) % 3]) / ratio);
    const readout = await page.$eval('#pointer', (node) => ({ x: Number(node.dataset.x), y: Number(node.dataset.y), text: node.textContent }));
    const where = `${label}, device pixel ${x}, ${y}: shown ${shown.x}, ${shown.y} (mod 16), read ${readout.text}`;
    assert.equal(readout.x % 16, shown.x, where);
    assert.equal(readout.y % 16, shown.y, where);
    assert.ok(Math.abs(readout.x - (x / ratio - canvas.left) * ratio / scale) < 8, where);
    assert.ok(Math.abs(readout.y - (y / ratio - canvas.top) * ratio / scale) < 8, where);
  }
}

for (const ratio of [1, 1.5]) {
  describe(`at ${ratio} device pixels to the CSS pixel`, () => {
    let opened;
    let page;

    before(async () => {
      opened = await openPage({ ratio });
      page = opened.page;
      await drop(page, await fixtures());
      await settled(page, 3);
      await openImage(page, 'grid.cut');
    });

    after(async () => {
      await opened?.close();
    });

    for (const offset of ['whole', 'fractional']) {
      test(`each zoom step in whole device pixels, and the pixel under the pointer, the stage at a ${offset} offset`, async () => {
        await page.evaluate((fraction) => {
          const stage = document.querySelector('#stage');
          // Below a half across, above it down: the box's origin rounds both ways.
          stage.style.paddingLeft = fraction ? '0.31px' : '';
          stage.style.paddingTop = fraction ? '0.77px' : '';
          stage.scrollTo(0, 0);
        }, offset === 'fractional');
        for (const [zoom, keys] of kZooms) {
          for (const key of keys) {
            await page.keyboard.press(key);
          }
          assert.equal(await page.$eval('#viewer', (node) => node.dataset.zoom), zoom);
          const label = `${zoom} at ${ratio}, ${offset} offset`;
          const view = await look(page, ratio);
          checkSteps(view, zoom, label);
          await checkPointer(page, view, zoom, ratio, label);
        }
        // Larger than the stage, scrolled by a fraction of a pixel.
        await page.evaluate(() => document.querySelector('#stage').scrollTo(333.4, 17.3));
        const view = await look(page, ratio);
        checkSteps(view, '800%', `800% at ${ratio}, scrolled`);
        await checkPointer(page, view, '800%', ratio, `800% at ${ratio}, scrolled`);
        await screenshot(page, `pointer-${ratio}-${offset}`);
      });
    }

    test('nothing failed in the page', () => {
      assert.deepEqual(opened.problems, []);
    });
  });
}

describe('browsing', () => {
  let opened;
  let page;

  const position = () => page.$eval('#viewer-position', (node) => node.textContent);
  const disabled = (id) => page.$eval(id, (node) => node.disabled);
  const scrollLeft = () => page.$eval('#stage', (node) => node.scrollLeft);

  before(async () => {
    opened = await openPage();
    page = opened.page;
    await drop(page, await fixtures());
    await settled(page, 3);
  });

  after(async () => {
    await opened?.close();
  });

  test('next and previous by the buttons, the arrow keys while the image fits, Page Up and Page Down', async () => {
    await openImage(page, 'grid.cut');
    assert.equal(await position(), '1 of 3');
    assert.equal(await disabled('#viewer-previous'), true);
    await page.click('#viewer-next');
    await viewerShows(page, 'small.cut');
    assert.equal(await position(), '2 of 3');
    await page.keyboard.press('ArrowRight');
    await viewerShows(page, 'wide.cut');
    assert.equal(await position(), '3 of 3');
    assert.equal(await disabled('#viewer-next'), true);
    // Fitted, it fits: the arrows browse, and past the last there is nothing.
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.$eval('#viewer', (node) => node.dataset.path), 'wide.cut');
    // At 1:1 it is wider than the stage: the arrows scroll it, the pages browse.
    await page.keyboard.press('1');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.ok(await scrollLeft() > 0, 'scrolled');
    assert.equal(await page.$eval('#viewer', (node) => node.dataset.path), 'wide.cut');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await scrollLeft(), 0);
    await page.keyboard.press('PageUp');
    await viewerShows(page, 'small.cut');
    await page.keyboard.press('PageDown');
    await viewerShows(page, 'wide.cut');
    await page.keyboard.press('ArrowLeft');
    await viewerShows(page, 'small.cut');
    await page.click('#viewer-previous');
    await viewerShows(page, 'grid.cut');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#viewer', (node) => node.hidden), true);
    assert.equal(await page.$eval('#grid', (node) => node.hidden), false);
    assert.deepEqual(opened.problems, []);
  });
});

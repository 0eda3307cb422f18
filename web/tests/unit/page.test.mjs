// The page's own rules, apart from the browser: how files pair, the
// viewer's zoom steps in device pixels, and the pixel under the pointer.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { pairFiles } from '../../src/files.mjs';
import {
  canvasSize, cssPixels, drawnOrigin, fitZoom, pixelUnderPointer, shownSize, stepZoom, zoomLabel,
} from '../../src/zoom.mjs';

const entries = (...paths) => paths.map((path) => ({ path, file: path }));

describe('pairing CUT and PAL files', () => {
  const cases = [
    { name: 'same name', given: ['a.cut', 'a.PAL'], want: { 'a.cut': 'a.PAL' } },
    { name: 'DOS upper case with a lower-case image name', given: ['photo.cut', 'PHOTO.PAL'], want: { 'photo.cut': 'PHOTO.PAL' } },
    { name: 'extensions in any case', given: ['A.CUT', 'a.pal'], want: { 'A.CUT': 'a.pal' } },
    { name: 'no palette', given: ['lone.cut', 'other.pal'], want: { 'lone.cut': null }, lone: ['other.pal'] },
    { name: 'only in the same folder', given: ['x/a.cut', 'y/a.pal'], want: { 'x/a.cut': null }, lone: ['y/a.pal'] },
    { name: 'NAME.PAL before NAME.pal', given: ['b.cut', 'b.pal', 'b.PAL'], want: { 'b.cut': 'b.PAL' } },
    { name: 'the image\'s own spelling first', given: ['Pic.cut', 'PIC.PAL', 'Pic.pal'], want: { 'Pic.cut': 'Pic.pal' } },
    { name: 'two images, one palette each', given: ['d/1.cut', 'd/2.cut', 'd/2.pal'], want: { 'd/1.cut': null, 'd/2.cut': 'd/2.pal' } },
  ];
  for (const { name, given, want, lone = [] } of cases) {
    test(name, () => {
      const paired = pairFiles(entries(...given));
      const got = Object.fromEntries(paired.images.map((image) => [image.path, image.palette?.path ?? null]));
      assert.deepEqual(got, want);
      assert.deepEqual(paired.lonePalettes, lone);
    });
  }

  test('pictures are converted, drawings named, anything else left alone', () => {
    const paired = pairFiles(entries('readme.txt', 'p.PNG', 'q.cut', 'noextension', 'photo.JPG', 'a.jpeg', 'b.gif',
      'c.bmp', 'd.webp', 'e.avif', 'f.ico', 'logo.svg'));
    assert.deepEqual(paired.pictures.map((picture) => picture.path),
      ['a.jpeg', 'b.gif', 'c.bmp', 'd.webp', 'e.avif', 'f.ico', 'p.PNG', 'photo.JPG']);
    assert.deepEqual(paired.images.map((image) => image.path), ['q.cut']);
    assert.deepEqual(paired.drawings, ['logo.svg']);
    assert.deepEqual(paired.ignored, ['noextension', 'readme.txt']);
  });
});

describe('zoom', () => {
  test('steps are whole: 1/3, 1/2, 1, 2, 3 and back', () => {
    let zoom = { num: 1, den: 3 };
    const seen = [];
    for (let i = 0; i < 4; i++) {
      zoom = stepZoom(zoom, 1);
      seen.push(zoomLabel(zoom));
    }
    for (let i = 0; i < 4; i++) {
      zoom = stepZoom(zoom, -1);
      seen.push(zoomLabel(zoom));
    }
    assert.deepEqual(seen, ['1/2', '100%', '200%', '300%', '200%', '100%', '1/2', '1/3']);
  });

  test('fit takes the largest whole step that fits', () => {
    const cases = [
      [[100, 50, 800, 600], '800%'],
      [[100, 50, 799, 600], '700%'],
      [[100, 100, 100, 100], '100%'],
      [[8192, 8192, 1000, 600], '1/14'],
      [[1000, 10, 500, 600], '1/2'],
      [[1, 1, 5000, 5000], '3200%'],
      // Device pixels: 301 across 900 of them (600 CSS pixels at 1.5) fit twice.
      [[301, 77, 900, 600], '200%'],
    ];
    for (const [[width, height, boxWidth, boxHeight], want] of cases) {
      assert.equal(zoomLabel(fitZoom(width, height, boxWidth, boxHeight)), want, `${width} x ${height} in ${boxWidth} x ${boxHeight}`);
    }
  });
});

describe('device pixels', () => {
  test('the canvas holds the image zooming in, every den-th pixel zooming out', () => {
    assert.deepEqual(canvasSize(301, 77, { num: 3, den: 1 }), { width: 301, height: 77 });
    assert.deepEqual(shownSize(301, 77, { num: 3, den: 1 }), { width: 903, height: 231 });
    assert.deepEqual(canvasSize(301, 77, { num: 1, den: 3 }), { width: 101, height: 26 });
    assert.deepEqual(shownSize(301, 77, { num: 1, den: 3 }), { width: 101, height: 26 });
  });

  test('a CSS length lands on the whole count of device pixels in layout\'s 64ths', () => {
    for (const ratio of [1, 1.25, 1.5, 2, 2.625]) {
      for (const count of [1, 77, 301, 903, 2408, 8191]) {
        const css = Number.parseFloat(cssPixels(count, ratio));
        // Layout keeps 64ths of a device pixel, cutting off the rest.
        const laidOut = Math.floor(Math.fround(css * ratio) * 64) / 64;
        assert.equal(laidOut, count, `${count} at ${ratio}`);
      }
    }
  });

  test('the browser draws a box from the device pixel nearest its layout position', () => {
    // The case: laid out at 453.047, drawn at 453.
    assert.equal(drawnOrigin(453.047, 1), 453);
    assert.equal(drawnOrigin(453.5, 1), 454);
    // At 1.5, layout's 64ths of a device pixel: 9631/64 is below the half, 9632/64 on it.
    assert.equal(drawnOrigin(9631 / 64 / 1.5, 1.5), 150);
    assert.equal(drawnOrigin(9632 / 64 / 1.5, 1.5), 151);
  });

  test('the pixel under the pointer is the one drawn there', () => {
    const box = { left: 10.4, top: 453.047 };
    const cases = [
      // zoom, ratio, pointer (CSS pixels), the image pixel drawn under it
      [{ num: 1, den: 1 }, 1, [10 + 150, 453 + 39], [150, 39]],
      [{ num: 1, den: 1 }, 1, [10 + 150.99, 453 + 39.99], [150, 39]],
      [{ num: 3, den: 1 }, 1, [10 + 3 * 40 + 2.5, 453 + 3 * 20], [40, 20]],
      [{ num: 3, den: 1 }, 1, [10 + 3 * 40 - 0.5, 453 + 3 * 20 - 0.01], [39, 19]],
      [{ num: 1, den: 2 }, 1, [10 + 7, 453 + 3], [14, 6]],
      [{ num: 1, den: 3 }, 1, [10 + 7.5, 453 + 3.5], [21, 9]],
      // At 1.5 the box starts on device pixels 16 and 680; at 300 % device
      // pixels 16 + 24 to 16 + 26 show column 8.
      [{ num: 3, den: 1 }, 1.5, [(16 + 24 + 2 + 0.5) / 1.5, (680 + 0.5) / 1.5], [8, 0]],
      [{ num: 3, den: 1 }, 1.5, [(16 + 24 + 3 + 0.5) / 1.5, (680 + 0.5) / 1.5], [9, 0]],
      [{ num: 8, den: 1 }, 1.5, [(16 + 7.5) / 1.5, (680 + 8.5) / 1.5], [0, 1]],
      [{ num: 1, den: 2 }, 1.5, [(16 + 4.5) / 1.5, (680 + 1.5) / 1.5], [8, 2]],
    ];
    for (const [zoom, ratio, [x, y], want] of cases) {
      const got = pixelUnderPointer(x, y, box, ratio, zoom);
      assert.deepEqual([got.x, got.y], want, `${zoomLabel(zoom)} at ${ratio}, pointer ${x}, ${y}`);
    }
  });
});

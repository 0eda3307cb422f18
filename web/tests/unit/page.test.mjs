// The page's own rules, apart from the browser: how files pair, and the
// viewer's zoom steps.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { pairFiles } from '../../src/files.mjs';
import { fitZoom, stepZoom, zoomLabel } from '../../src/zoom.mjs';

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

  test('PNGs are converted, anything else is left alone', () => {
    const paired = pairFiles(entries('readme.txt', 'p.PNG', 'q.cut', 'noextension'));
    assert.deepEqual(paired.pngs.map((png) => png.path), ['p.PNG']);
    assert.deepEqual(paired.images.map((image) => image.path), ['q.cut']);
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
    ];
    for (const [[width, height, boxWidth, boxHeight], want] of cases) {
      assert.equal(zoomLabel(fitZoom(width, height, boxWidth, boxHeight)), want, `${width} x ${height} in ${boxWidth} x ${boxHeight}`);
    }
  });
});

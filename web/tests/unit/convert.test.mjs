// The page's PNG -> CUT + PAL (jobs.fromPng: fast-png, then the host
// library's colour mapping and save) gives the very bytes halocut writes
// for the same PNG, whatever the PNG's kind; and the page's CUT -> PNG keeps
// indices and palette.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { unzipSync } from 'fflate';

import { fromPng, toPng, toZip } from '../../src/jobs.mjs';
import {
  cutOfPng, halocutImage, indexedPng, palettePng, plainPng, rings,
} from '../support/fixtures.mjs';
import { withModule } from '../support/module.mjs';
import { kHalocut } from '../support/paths.mjs';

let halo;
let work;

withModule((opened, folder) => {
  [halo, work] = [opened, folder];
});

const wave = (x, y) => (x * 7 + y * 13 + ((x * y) >> 3)) & 0xffff;

// Each kind of PNG that halocut takes, small and odd-sized so that rows end
// inside a byte.
const kinds = [
  { name: 'palette 8-bit, 256 colours', png: () => rings(37, 23) },
  { name: 'palette 8-bit, 5 colours', png: () => palettePng({ width: 19, height: 7, colours: 5, pick: (x, y) => (x + y) % 5, palette: (i) => [i * 50, 3, 9] }) },
  ...[1, 2, 4].map((depth) => ({
    name: `palette ${depth}-bit`,
    png: () => palettePng({ width: 21, height: 9, depth, colours: 1 << depth, pick: (x, y) => x * 3 + y, palette: (i) => [i * 10, 255 - i, 77] }),
  })),
  ...[1, 2, 4, 8, 16].map((depth) => ({
    name: `grey ${depth}-bit`,
    png: () => plainPng({ width: 23, height: 11, channels: 1, depth, sample: (x, y) => wave(x, y) }),
  })),
  { name: 'grey + alpha 8-bit', png: () => plainPng({ width: 13, height: 5, channels: 2, sample: (x, y, c) => (c ? 200 : x * 19 + y) }) },
  { name: 'grey + alpha 16-bit', png: () => plainPng({ width: 13, height: 5, channels: 2, depth: 16, sample: (x, y, c) => (c ? 65535 : wave(x, y) * 33) }) },
  { name: 'RGB 8-bit, 200 colours', png: () => plainPng({ width: 40, height: 5, channels: 3, sample: (x, y, c) => [x * 6, y * 50, (x * y) & 1][c] }) },
  { name: 'RGB 16-bit', png: () => plainPng({ width: 17, height: 6, channels: 3, depth: 16, sample: (x, y, c) => [x * 3855, y * 9000 + 127, 40000][c] }) },
  { name: 'RGBA 8-bit, translucent', png: () => plainPng({ width: 16, height: 16, channels: 4, sample: (x, y, c) => [x * 16, y * 16, 5, x === 3 ? 0 : 255][c] }) },
];

describe('PNG to CUT + PAL', () => {
  for (const kind of kinds) {
    test(`${kind.name}: the bytes halocut writes`, () => {
      const png = kind.png();
      const want = cutOfPng(work.folder, 'kind', png);
      const made = fromPng(halo, 'kind.png', png, 0);
      assert.deepEqual(made.cut, new Uint8Array(want.cut));
      assert.deepEqual(made.pal, new Uint8Array(want.pal));
      assert.equal(made.cutName, 'kind.cut');
      assert.equal(made.palName, 'kind.PAL');
    });
  }

  test('more than 256 colours are refused with the count that halocut gives as it reduces them', () => {
    const png = plainPng({ width: 300, height: 2, channels: 3, sample: (x, y, c) => [x & 255, x >> 8, y][c] });
    const file = path.join(work.folder, 'many.png');
    writeFileSync(file, png);
    const reduced = spawnSync(kHalocut, ['convert', '-f', file, path.join(work.folder, 'many.cut')], { encoding: 'utf8' });
    assert.equal(reduced.status, 0, reduced.stderr);
    assert.match(reduced.stderr, /: 600 colours reduced to 256/);
    assert.throws(() => fromPng(halo, 'many.png', png, 0),
      /^Error: has 600 colours; a CUT image holds at most 256: halocut convert reduces it to 256/);
  });

  test('damaged and oversized PNGs are refused with a reason', () => {
    const png = rings(30, 30);
    assert.throws(() => fromPng(halo, 'cut.png', png.subarray(0, png.length - 20), 0), /PNG/);
    assert.throws(() => fromPng(halo, 'text.png', new TextEncoder().encode('not a png'), 0), /PNG/);
    assert.throws(() => fromPng(halo, 'big.png', png, 899), /30 x 30 is more than the 899 pixels/);
  });

  test('a PNG whose header declares too large an image is refused before it is decoded', () => {
    // rings' IHDR with another size: its image data, far too short for it,
    // would take fast-png gigabytes to inflate into.
    const declaring = (width, height) => {
      const png = rings(30, 30).slice();
      const view = new DataView(png.buffer);
      view.setUint32(16, width);
      view.setUint32(20, height);
      return png;
    };
    assert.throws(() => fromPng(halo, 'bomb.png', declaring(60000, 60000)),
      /^Error: 60000 x 60000 is more than the 67,108,864 pixels this page converts$/);
    assert.throws(() => fromPng(halo, 'wide.png', declaring(70000, 2), 0),
      /^Error: 70000 x 2 is too large for a CUT image \(at most 65535 x 65535\)$/);
  });
});

describe('CUT to PNG', () => {
  test('an indexed PNG with the image\'s indices and 256 colours', () => {
    const sample = cutOfPng(work.folder, 'picture', rings(50, 31));
    const png = toPng(halo, { name: 'picture.cut', cut: sample.cut, pal: sample.pal }, 0);
    const got = indexedPng(png);
    const want = halocutImage(sample.cutPath);
    assert.equal(got.entries, 256);
    assert.deepEqual(got.indices, want.indices);
    assert.deepEqual(got.palette, want.palette);
  });

  test('a ZIP holds a PNG of each image by its path, and names the ones that failed', () => {
    const one = cutOfPng(work.folder, 'one', rings(20, 10));
    const two = cutOfPng(work.folder, 'two', rings(9, 40));
    const items = [
      { name: 'one.cut', cut: one.cut, pal: one.pal },
      { name: 'disk/TWO.CUT', cut: two.cut, pal: null },
      { name: 'broken.cut', cut: two.cut.subarray(0, 30), pal: null },
    ];
    const { zip, failures } = toZip(halo, items, 0);
    const files = unzipSync(zip);
    assert.deepEqual(Object.keys(files).sort(), ['disk/TWO.png', 'one.png']);
    assert.deepEqual(indexedPng(files['one.png']).indices, halocutImage(one.cutPath).indices);
    assert.deepEqual(indexedPng(files['disk/TWO.png']).palette,
      Uint8Array.from({ length: 768 }, (_, i) => Math.floor(i / 3)));
    assert.deepEqual(failures.map((failure) => failure.name), ['broken.cut']);
    assert.match(failures[0].message, /truncated/);
  });
});

// The sample the README shows stays what halocut makes of it.
test('the project\'s sample image', () => {
  const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
  const cut = readFileSync(path.join(root, 'samples/sample.cut'));
  const pal = readFileSync(path.join(root, 'samples/sample.PAL'));
  const got = indexedPng(toPng(halo, { name: 'sample.cut', cut, pal }, 0));
  const want = halocutImage(path.join(root, 'samples/sample.cut'), work.folder);
  assert.deepEqual(got.indices, want.indices);
});

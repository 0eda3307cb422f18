// The filter's WebAssembly module through the page's wrapper (halo.mjs),
// against halocut on the same files.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { kRowFilled, kRowPartial } from '../../src/halo.mjs';
import { cutOfPng, halocut, halocutImage, indexedPng, palettePng, rings } from '../support/fixtures.mjs';
import { withModule } from '../support/module.mjs';

let halo;
let work;
let sample; // halocut's CUT + PAL of a 97 x 61 picture

withModule((opened, folder) => {
  [halo, work] = [opened, folder];
  sample = cutOfPng(work.folder, 'rings', rings(97, 61));
});

function load(cut, pal, options = {}) {
  return halo.load(cut, pal, { maxPixels: 0, name: 'test.cut', ...options });
}

describe('load', () => {
  test('gives the indices and colours that halocut gives', () => {
    const loaded = load(sample.cut, sample.pal);
    assert.ok(loaded.ok, loaded.error?.sentence);
    const want = halocutImage(sample.cutPath);
    assert.equal(loaded.image.width, 97);
    assert.equal(loaded.image.height, 61);
    assert.equal(loaded.image.paletteStatus, 'found');
    assert.deepEqual(loaded.image.indices, want.indices);
    assert.deepEqual(loaded.image.palette, want.palette);
  });

  test('without a PAL file, or with one that is not valid, shows grey', () => {
    const grey = Uint8Array.from({ length: 768 }, (_, i) => Math.floor(i / 3));
    for (const [pal, status] of [
      [null, 'missing'],
      [new Uint8Array(300).fill(7), 'invalid'],
    ]) {
      const loaded = load(sample.cut, pal);
      assert.ok(loaded.ok, loaded.error?.sentence);
      assert.equal(loaded.image.paletteStatus, status);
      assert.deepEqual(loaded.image.palette, grey);
      assert.deepEqual(loaded.image.indices, halocutImage(sample.cutPath).indices);
    }
  });

  test('refuses damaged files with the sentence halocut prints', () => {
    const cases = [
      { name: 'header only', bytes: sample.cut.subarray(0, 6) },
      { name: 'cut inside a row', bytes: sample.cut.subarray(0, Math.floor(sample.cut.length / 2)) },
      { name: 'last byte missing', bytes: sample.cut.subarray(0, sample.cut.length - 1) },
      { name: 'not a CUT file', bytes: new TextEncoder().encode('plain text, not an image at all') },
      { name: 'empty', bytes: new Uint8Array(0) },
    ];
    for (const { name, bytes } of cases) {
      const loaded = load(bytes, sample.pal);
      assert.equal(loaded.ok, false, name);
      // halocut check gives the same sentence for the same bytes.
      const file = path.join(work.folder, 'damaged.cut');
      writeFileSync(file, bytes);
      let stderr = '';
      try {
        halocut('check', file);
      } catch (error) {
        stderr = error.stderr;
      }
      assert.ok(stderr.includes(loaded.error.sentence), `${name}: "${loaded.error.sentence}" in "${stderr}"`);
    }
  });

  test('checks the pixel limit against the header before decoding', () => {
    // A header that promises 97 x 61 and no rows at all: too large is the
    // answer, not truncated, since the limit comes first.
    const loaded = load(sample.cut.subarray(0, 6), null, { maxPixels: 97 * 61 - 1 });
    assert.equal(loaded.ok, false);
    assert.equal(loaded.error.kind, 'TooLarge');
    assert.match(loaded.error.sentence, /97 x 61/);
    assert.ok(load(sample.cut, sample.pal, { maxPixels: 97 * 61 }).ok);
  });

  test('results survive the heap growing, and repeated loads do not leak', () => {
    // 3000 x 2000 indices are more than the module's first heap holds.
    const big = cutOfPng(work.folder, 'big', palettePng({
      width: 3000, height: 2000, pick: (x, y) => (x ^ y) & 255, palette: (i) => [i, i, 255 - i],
    }));
    const first = load(big.cut, big.pal);
    assert.ok(first.ok, first.error?.sentence);
    assert.deepEqual(first.image.indices, halocutImage(big.cutPath).indices);
    const heapAfterFirst = halo.heapBytes();
    for (let i = 0; i < 10; i++) {
      assert.ok(load(big.cut, big.pal).ok);
    }
    assert.equal(halo.heapBytes(), heapAfterFirst);
  });
});

describe('rescue', () => {
  // The sample with 3 bytes deleted inside row `row`'s record: the byte
  // counts lead astray from there, and the row breaks off.
  function deleted(row) {
    let at = 6;
    for (let i = 0; i < row; i++) {
      at += 2 + (sample.cut[at] | (sample.cut[at + 1] << 8));
    }
    const middle = at + 2 + ((sample.cut[at] | (sample.cut[at + 1] << 8)) >> 1);
    return new Uint8Array([...sample.cut.subarray(0, middle), ...sample.cut.subarray(middle + 3)]);
  }

  // halocut's rescue of `bytes`: its --json fields and its PNG's indices.
  function halocutRescue(bytes, fill) {
    const file = path.join(work.folder, 'rescued.cut');
    writeFileSync(file, bytes);
    const fields = JSON.parse(halocut('check', '--rescue', '--json', file));
    delete fields.file;
    const png = path.join(work.folder, 'rescued.png');
    halocut('convert', '-q', '-f', '--rescue', '--fill', String(fill), file, png);
    return { fields, indices: indexedPng(readFileSync(png)).indices };
  }

  const cases = [
    { name: 'a sound file', bytes: () => sample.cut, fill: 0, sound: true },
    { name: 'cut inside a row', bytes: () => sample.cut.subarray(0, Math.floor(sample.cut.length / 2)), fill: 0 },
    { name: '3 bytes deleted inside a row', bytes: () => deleted(20), fill: 9 },
  ];
  for (const { name, bytes, fill, sound = false } of cases) {
    test(`${name}: the report and the pixels of halocut's rescue`, () => {
      const loaded = load(bytes(), sample.pal, { rescue: true, fill });
      assert.ok(loaded.ok, loaded.error?.sentence);
      const { image } = loaded;
      const want = halocutRescue(bytes(), fill);
      assert.deepEqual(image.rescue.fields, want.fields);
      assert.deepEqual(image.indices, want.indices);
      assert.match(image.rescue.report, /^rescued /);
      // A byte a row, as the report's runs say.
      assert.equal(image.rescue.rows.length, image.height);
      const runs = (kind) => {
        const found = [];
        image.rescue.rows.forEach((row, y) => {
          if (row !== kind) {
            return;
          }
          if (found.length > 0 && found.at(-1)[1] === y - 1) {
            found.at(-1)[1] = y;
          } else {
            found.push([y, y]);
          }
        });
        return found;
      };
      assert.deepEqual(runs(kRowFilled), want.fields.filled_rows);
      assert.deepEqual(runs(kRowPartial), want.fields.partial_rows);
      image.rescue.rows.forEach((row, y) => {
        if (row === kRowFilled) {
          assert.ok(image.indices.subarray(y * image.width, (y + 1) * image.width).every((index) => index === fill),
            `row ${y} is filled with ${fill}`);
        }
      });
      if (sound) {
        assert.deepEqual(image.indices, load(sample.cut, sample.pal).image.indices);
        assert.equal(want.fields.rows_exact, image.height);
      } else {
        assert.ok(want.fields.rows_exact < image.height, 'the damage is one');
      }
    });
  }

  test('a file with no CUT structure is refused as without it', () => {
    const text = new TextEncoder().encode('plain text, not an image at all, long enough to have rows');
    const plain = load(text, null);
    const rescued = load(text, null, { rescue: true });
    assert.equal(rescued.ok, false);
    assert.equal(rescued.error.sentence, plain.error.sentence);
  });
});

describe('save', () => {
  test('writes the CUT and PAL bytes that halocut writes', () => {
    const image = halocutImage(sample.cutPath);
    const saved = halo.save(image.width, image.height, image.indices, image.palette);
    assert.ok(saved.ok, saved.error?.sentence);
    assert.deepEqual(saved.cut, new Uint8Array(sample.cut));
    assert.deepEqual(saved.pal, new Uint8Array(sample.pal));
  });

  test('refuses sizes a CUT image cannot hold', () => {
    for (const [width, height] of [[0, 10], [65536, 1]]) {
      const saved = halo.save(width, height, new Uint8Array(width * height), new Uint8Array(768));
      assert.equal(saved.ok, false, `${width} x ${height}`);
      assert.ok(saved.error.sentence.length > 0);
    }
  });
});

// The page's PNG -> CUT + PAL (jobs.fromPng: fast-png, then the host
// library's reduction and save) gives the very bytes halocut writes for the
// same PNG and the same choices, whatever the PNG's kind: photographs
// reduced to 256 or 16 colours, dithered or not, mapped to the VGA palette
// or to one from a file; and the page's CUT -> PNG keeps indices and palette.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { unzipSync } from 'fflate';

import { fromPng, JobError, paletteFromFile, toPng, toZip, vgaPalette } from '../../src/jobs.mjs';
import {
  cutOfPng, grainyPng, halocutImage, halocutOptions, indexedPng, palettePng, photograph, plainPng, rings,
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

// The choices each kind is also converted with: what halocut convert does
// with --colors 16 --no-dither and with --palette vga.
const kindChoices = [
  {},
  { colours: 16, dither: false },
  { palette: 'vga' },
];

function pageChoices(choices) {
  const palette = choices.palette === 'vga' ? vgaPalette(halo) : (choices.palette?.page ?? null);
  return { colours: choices.colours ?? 256, dither: choices.dither ?? true, palette };
}

function describeChoices(choices) {
  return halocutOptions(choices).join(' ') || 'no options';
}

describe('PNG to CUT + PAL', () => {
  for (const kind of kinds) {
    test(`${kind.name}: the bytes halocut writes`, () => {
      const png = kind.png();
      for (const choices of kindChoices) {
        const want = cutOfPng(work.folder, 'kind', png, halocutOptions(choices));
        const made = fromPng(halo, 'kind.png', png, 0, pageChoices(choices));
        assert.deepEqual(made.cut, new Uint8Array(want.cut), describeChoices(choices));
        assert.deepEqual(made.pal, new Uint8Array(want.pal), describeChoices(choices));
        assert.equal(made.cutName, 'kind.cut');
        assert.equal(made.palName, 'kind.PAL');
      }
    });
  }

  test('more than 256 colours are reduced as halocut reduces them, with its note', () => {
    const png = plainPng({ width: 300, height: 2, channels: 3, sample: (x, y, c) => [x & 255, x >> 8, y][c] });
    const want = cutOfPng(work.folder, 'many', png);
    assert.match(want.notes, /: note: 600 colours reduced to 256, dithered/);
    const made = fromPng(halo, 'many.png', png, 0);
    assert.deepEqual(made.cut, new Uint8Array(want.cut));
    assert.deepEqual(made.pal, new Uint8Array(want.pal));
    assert.deepEqual(made.notes, ['600 colours reduced to 256, dithered']);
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

  test('the reduction tells its progress in rows of both passes, and stops when told', () => {
    const png = grainyPng({ width: 200, height: 700 });
    const seen = [];
    fromPng(halo, 'grain.png', png, 0, { colours: 64 }, (done, total) => {
      seen.push([done, total]);
      return true;
    });
    assert.ok(seen.length > 4, `${seen.length} calls`);
    assert.deepEqual(seen.at(-1), [1400, 1400]);
    assert.ok(seen.every(([done], i) => i === 0 || done >= seen[i - 1][0]));
    assert.throws(() => fromPng(halo, 'grain.png', png, 0, { colours: 64 }, (done) => done < 700), /^Error: cancelled$/);
    // The module is sound after a stop: the same picture again, whole.
    assert.deepEqual(fromPng(halo, 'grain.png', png, 0, { colours: 64 }).cut,
      new Uint8Array(cutOfPng(work.folder, 'grain', png, ['--colors', '64']).cut));
  });
});

// Fixed palettes from files, as --palette FILE takes them: a PAL file (all
// 256 entries, read by the filter), a palette PNG's entries, a GIF's first
// colour table (the file's, or the first image's own).
describe('fixed palettes', () => {
  let files;

  // A GIF's global colour table moved into its first image's descriptor:
  // the same colours, now the image's own.
  function withLocalTable(gif) {
    const flags = gif[10];
    const size = 3 * (2 << (flags & 7));
    const table = gif.subarray(13, 13 + size);
    let at = 13 + size;
    while (gif[at] === 0x21) {
      at += 2;
      while (gif[at] !== 0) {
        at += gif[at] + 1;
      }
      at++;
    }
    assert.equal(gif[at], 0x2c, 'an image descriptor');
    const head = Uint8Array.from(gif.subarray(0, 13));
    head[10] = flags & 0x70; // no global table
    const descriptor = Uint8Array.from(gif.subarray(at, at + 10));
    descriptor[9] = (descriptor[9] & 0x40) | 0x80 | (flags & 7);
    return Buffer.concat([head, gif.subarray(13 + size, at), descriptor, table, gif.subarray(at + 10)]);
  }

  before(() => {
    const folder = work.folder;
    const source = cutOfPng(folder, 'source', palettePng({
      width: 16, height: 16, pick: (x, y) => x + 16 * y, palette: (i) => [i, 255 - i, (i * 37) & 255],
    }));
    const gifFile = path.join(folder, 'colours.gif');
    execFileSync('gm', ['convert', 'rose:', '-colors', '37', gifFile]);
    const gif = readFileSync(gifFile);
    const entries = (count) => palettePng({ width: 8, height: 2, colours: count, pick: (x) => x % count,
      palette: (i) => [(i * 53) & 255, (i * 97) & 255, 255 - ((i * 11) & 255)] });
    files = {
      'source.PAL': source.pal,
      'twelve.png': entries(12),
      'colours.gif': gif,
      'local.gif': withLocalTable(gif),
    };
    for (const [name, bytes] of Object.entries(files)) {
      writeFileSync(path.join(folder, name), bytes);
    }
  });

  test('each palette file maps a picture to its colours as halocut --palette does', () => {
    const pictures = { grain: grainyPng({ width: 90, height: 50, seed: 7 }), rings: rings(33, 17) };
    for (const [fileName, bytes] of Object.entries(files)) {
      const palette = paletteFromFile(halo, fileName, bytes);
      for (const [pictureName, png] of Object.entries(pictures)) {
        for (const dither of [true, false]) {
          const choices = { dither, palette: { file: path.join(work.folder, fileName), page: palette } };
          const label = `${pictureName} with ${describeChoices(choices)}`;
          const want = cutOfPng(work.folder, 'mapped', png, halocutOptions(choices));
          const made = fromPng(halo, 'mapped.png', png, 0, pageChoices(choices));
          assert.deepEqual(made.cut, new Uint8Array(want.cut), label);
          assert.deepEqual(made.pal, new Uint8Array(want.pal), label);
        }
      }
    }
    assert.equal(paletteFromFile(halo, 'source.PAL', files['source.PAL']).colours.length, 768);
    assert.equal(paletteFromFile(halo, 'twelve.png', files['twelve.png']).colours.length, 36);
    assert.deepEqual(paletteFromFile(halo, 'local.gif', files['local.gif']).colours,
      paletteFromFile(halo, 'colours.gif', files['colours.gif']).colours);
  });

  test('a file that is no palette is refused with halocut\'s sentence', () => {
    const jpeg = path.join(work.folder, 'photo.jpg');
    execFileSync('gm', ['convert', 'rose:', jpeg]);
    const cases = {
      'photo.jpg': readFileSync(jpeg),
      'rgb.png': grainyPng({ width: 4, height: 4 }),
      'notes.txt': new TextEncoder().encode('not a palette at all, but some text that is long enough'),
      'short.gif': files['colours.gif'].subarray(0, 40),
    };
    writeFileSync(path.join(work.folder, 'rings.png'), rings(10, 10));
    for (const [name, bytes] of Object.entries(cases)) {
      const file = path.join(work.folder, name);
      writeFileSync(file, bytes);
      const run = spawnSync(kHalocut, ['convert', '-f', '--palette', file, path.join(work.folder, 'rings.png'),
        path.join(work.folder, 'out.cut')], { encoding: 'utf8' });
      assert.notEqual(run.status, 0, name);
      let sentence = '';
      assert.throws(() => paletteFromFile(halo, name, bytes), (error) => {
        sentence = error.message;
        return error instanceof JobError;
      });
      const said = sentence.slice(name.length + 2);
      assert.ok(run.stderr.includes(said), `${name}: "${said}" in "${run.stderr}"`);
    }
  });
});

// Photographs, as the page's visitors bring them: GraphicsMagick's rose and
// a grainy picture made here, 8 and 16 bits a sample, at 256 and 16
// colours, dithered and not, and mapped to the VGA palette.
describe('photographs', () => {
  const choiceTable = [
    {},
    { dither: false },
    { colours: 16 },
    { colours: 16, dither: false },
    { palette: 'vga' },
    { palette: 'vga', dither: false },
  ];
  test('the bytes halocut writes, for every choice', () => {
    const pictures = {
      rose: photograph(work.folder, 'rose', { width: 280, height: 184 }).bytes,
      grain: grainyPng({ width: 150, height: 120 }),
      'grain 16-bit': grainyPng({ width: 61, height: 47, depth: 16, seed: 3 }),
    };
    for (const [name, png] of Object.entries(pictures)) {
      for (const choices of choiceTable) {
        const label = `${name} with ${describeChoices(choices)}`;
        const want = cutOfPng(work.folder, 'photo', png, halocutOptions(choices));
        const made = fromPng(halo, 'photo.png', png, 0, pageChoices(choices));
        assert.deepEqual(made.cut, new Uint8Array(want.cut), label);
        assert.deepEqual(made.pal, new Uint8Array(want.pal), label);
      }
    }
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

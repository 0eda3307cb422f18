// Damaged files by the hundred, through the module as the page's worker runs
// it: each CUT file gets halocut's verdict (and sentence) on the same bytes,
// each PNG is converted or refused with a reason, and so is each palette
// file (a PAL file, a palette PNG, a GIF); nothing else escapes, and the
// module stays sound afterwards, its heap no larger than the work needs.
// The damage is seeded: every run tries the same files.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { fromPng, JobError, paletteFromFile, preview } from '../../src/jobs.mjs';
import { cutOfPng, palettePng, rings } from '../support/fixtures.mjs';
import { withModule } from '../support/module.mjs';
import { kHalocut } from '../support/paths.mjs';

// Files of each kind, each damaged its own way.
const kCases = 1500;

let halo;
let work;
let sample; // halocut's CUT + PAL of a 61 x 37 picture

withModule((opened, folder) => {
  [halo, work] = [opened, folder];
  sample = cutOfPng(work.folder, 'rings', rings(61, 37));
});

function random(seed) {
  let state = seed >>> 0;
  return (limit) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return Math.floor(((state >>> 8) / 0x1000000) * limit);
  };
}

// One to four changes: a byte set, a run of bytes set, the file cut short,
// or bytes put in.
function damaged(bytes, next) {
  let out = Uint8Array.from(bytes);
  for (let changes = 1 + next(4); changes > 0 && out.length > 0; changes--) {
    const at = next(out.length);
    switch (next(4)) {
      case 0:
        out[at] = next(256);
        break;
      case 1:
        out.fill([0, 255, 128][next(3)], at, at + 1 + next(16));
        break;
      case 2:
        out = out.slice(0, at);
        break;
      default: {
        const extra = Uint8Array.from({ length: 1 + next(8) }, () => next(256));
        out = Uint8Array.from([...out.subarray(0, at), ...extra, ...out.subarray(at)]);
      }
    }
  }
  return out;
}

// Only the page's own refusal may come out of a job.
function settle(job) {
  try {
    return { ok: true, value: job() };
  } catch (error) {
    assert.ok(error instanceof JobError, `not a refusal: ${error?.stack ?? error}`);
    return { ok: false, sentence: error.message };
  }
}

// halocut check of every file at once: path -> its sentence, or null when sound.
function halocutVerdicts(paths) {
  let stderr = '';
  try {
    execFileSync(kHalocut, ['check', '-q', '-j', '2', ...paths], { encoding: 'utf8', stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (error) {
    stderr = error.stderr;
  }
  const verdicts = new Map(paths.map((file) => [file, null]));
  for (const line of stderr.split('\n').filter(Boolean)) {
    const match = /^halocut: (.*?): (.*)$/.exec(line);
    assert.ok(match && verdicts.has(match[1]), `halocut said: ${line}`);
    verdicts.set(match[1], match[2]);
  }
  return verdicts;
}

test('damaged CUT files: the verdict and the sentence halocut gives the same bytes', () => {
  const next = random(15);
  const cases = [];
  for (let i = 0; i < kCases; i++) {
    const cut = damaged(sample.cut, next);
    const file = path.join(work.folder, `damaged-${i}.cut`);
    writeFileSync(file, cut);
    cases.push({ file, cut, got: settle(() => preview(halo, { cut, pal: null }, 1 << 22)) });
  }
  const verdicts = halocutVerdicts(cases.map((entry) => entry.file));
  let refused = 0;
  for (const { file, got } of cases) {
    const want = verdicts.get(file);
    if (want === null) {
      assert.ok(got.ok, `${file}: halocut reads it, the page says ${got.sentence}`);
    } else {
      refused++;
      assert.equal(got.ok ? 'read' : got.sentence, want, file);
    }
  }
  // The damage reaches the decoder: most files are refused, not all.
  assert.ok(refused > cases.length / 4 && refused < cases.length, `${refused} of ${cases.length} refused`);
  // And the module still reads the sound file right, in no larger a heap
  // than the one it grew to for the first of them.
  const heap = halo.heapBytes();
  for (let i = 0; i < 50; i++) {
    assert.ok(halo.load(sample.cut, sample.pal, { maxPixels: 0 }).ok);
  }
  assert.equal(halo.heapBytes(), heap);
});

test('damaged PNG files: converted, or refused with a reason', () => {
  const next = random(16);
  const png = rings(45, 29);
  let converted = 0;
  for (let i = 0; i < kCases; i++) {
    const got = settle(() => fromPng(halo, 'damaged.png', damaged(png, next)));
    if (got.ok) {
      converted++;
      assert.equal(got.value.cut[0] | (got.value.cut[1] << 8), got.value.width);
    } else {
      assert.match(got.sentence, /\S/);
    }
  }
  assert.ok(converted < kCases, 'the damage was seen');
  assert.ok(halo.load(sample.cut, sample.pal, { maxPixels: 0 }).ok);
});

test('damaged palette files: their colours, or refused with a reason', () => {
  const gifFile = `${work.folder}/palette.gif`;
  execFileSync('gm', ['convert', 'rose:', '-colors', '50', gifFile]);
  const sources = {
    'palette.PAL': sample.pal,
    'palette.png': palettePng({ width: 9, height: 3, colours: 20, pick: (x) => x, palette: (i) => [i * 9, 3, 255 - i] }),
    'palette.gif': readFileSync(gifFile),
  };
  const next = random(17);
  for (const [name, bytes] of Object.entries(sources)) {
    let taken = 0;
    for (let i = 0; i < kCases / 5; i++) {
      const got = settle(() => paletteFromFile(halo, name, damaged(bytes, next)));
      if (got.ok) {
        taken++;
        const { colours } = got.value;
        assert.ok(colours.length >= 3 && colours.length <= 768 && colours.length % 3 === 0, `${name}: ${colours.length} bytes`);
      } else {
        assert.match(got.sentence, new RegExp(`^${name.replace('.', '\\.')}: \\S`));
      }
    }
    assert.ok(taken < kCases / 5, `${name}: the damage was seen`);
  }
  assert.ok(halo.load(sample.cut, sample.pal, { maxPixels: 0 }).ok);
});

// Decoding a large CUT image in the page, in Debian's Chromium, against
// halocut on the same file: the page's figures are what its worker measured
// (the library's load in the WebAssembly module, then with the copies into
// and out of the module's heap), and the whole open of the image in the
// viewer as a person meets it (reading the file, the worker's job, the RGBA
// pixels, the canvas).
//
// Usage: node web/bench/decode_bench.mjs [SIDE] [REPEATS]   (8192, 5)
// The files: noise (uniform random indices, almost all literal packets) and
// runs (stretches of 100 to 999 equal pixels), as filter_bench's kinds of
// the same names, written by the module's own save.

import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser } from '../tests/support/browser.mjs';
import { tempFolder } from '../tests/support/fixtures.mjs';
import { openTestHalo } from '../tests/support/module.mjs';
import { kHalocut, kSite } from '../tests/support/paths.mjs';
import { serve } from '../tests/support/server.mjs';

const side = Number(process.argv[2] ?? 8192);
const repeats = Number(process.argv[3] ?? 5);

// splitmix32-like: the same bytes on every run.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x9e3779b9) >>> 0;
    let z = state;
    z = Math.imul(z ^ (z >>> 16), 0x85ebca6b) >>> 0;
    z = Math.imul(z ^ (z >>> 13), 0xc2b2ae35) >>> 0;
    return (z ^ (z >>> 16)) >>> 0;
  };
}

function content(kind) {
  const next = random(kind === 'noise' ? 1 : 2);
  const indices = new Uint8Array(side * side);
  if (kind === 'noise') {
    for (let i = 0; i < indices.length; i++) {
      indices[i] = next() & 255;
    }
    return indices;
  }
  let previous = -1;
  for (let row = 0; row < side; row++) {
    for (let x = 0; x < side;) {
      let value = next() & 255;
      if (value === previous) {
        value = (value + 1) & 255;
      }
      previous = value;
      const length = 100 + (next() % 900);
      indices.fill(value, row * side + x, row * side + Math.min(side, x + length));
      x += length;
    }
  }
  return indices;
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fastest = (values) => Math.min(...values);
const load = () => os.loadavg().map((value) => value.toFixed(1)).join(' ');

const work = tempFolder('halo-bench-');
const rows = [];
try {
  const halo = await openTestHalo();
  const server = await serve(kSite);
  const chromium = await launchBrowser();
  const page = await chromium.browser.newPage();
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  console.log(`${side} x ${side}, ${repeats} runs each; load average before: ${load()} (${os.cpus().length} cores)`);

  for (const kind of ['noise', 'runs']) {
    const indices = content(kind);
    const palette = Uint8Array.from({ length: 768 }, (_, i) => (i * 7) & 255);
    const saved = halo.save(side, side, indices, palette);
    if (!saved.ok) {
      throw new Error(saved.error.sentence);
    }
    const cutPath = path.join(work.folder, `${kind}.cut`);
    writeFileSync(cutPath, saved.cut);
    writeFileSync(path.join(work.folder, `${kind}.PAL`), saved.pal);

    // halocut check: the probe and the whole load through fltLoad, as a
    // process (its start-up is a millisecond or two of it).
    const native = [];
    for (let i = 0; i < repeats; i++) {
      const started = process.hrtime.bigint();
      execFileSync(kHalocut, ['check', '-q', cutPath]);
      native.push(Number(process.hrtime.bigint() - started) / 1e6);
    }

    const input = await page.$('#pick-files');
    await input.uploadFile(cutPath, path.join(work.folder, `${kind}.PAL`));
    await page.waitForFunction((name) => document.querySelector(`.card[data-path="${name}"]`)?.dataset.state === 'ready',
      { timeout: 120_000 }, `${kind}.cut`);
    const decode = [];
    const withCopies = [];
    const open = [];
    for (let i = 0; i < repeats; i++) {
      const started = performance.now();
      await page.click(`.card[data-path="${kind}.cut"] .open`);
      await page.waitForFunction(() => document.querySelector('#viewer').dataset.state === 'ready', { timeout: 120_000 });
      open.push(performance.now() - started);
      const timings = await page.$eval('#viewer', (node) => [Number(node.dataset.decodeMs), Number(node.dataset.loadMs)]);
      decode.push(timings[0]);
      withCopies.push(timings[1]);
      await page.click('#viewer-close');
    }
    rows.push({ kind, bytes: saved.cut.length, native, decode, withCopies, open });
  }
  await chromium.close();
  await server.close();
} finally {
  work.remove();
}

console.log(`load average after: ${load()}`);
console.log('');
console.log('| kind | CUT MB | halocut check ms | page: library load ms | page: with heap copies ms | page: open in the viewer ms | library load / halocut check |');
console.log('|---|---|---|---|---|---|---|');
for (const row of rows) {
  const cells = [row.native, row.decode, row.withCopies, row.open].map(
    (values) => `${fastest(values).toFixed(1)} (median ${median(values).toFixed(1)})`,
  );
  const ratio = (fastest(row.decode) / fastest(row.native)).toFixed(2);
  console.log(`| ${row.kind} | ${(row.bytes / 1e6).toFixed(1)} | ${cells.join(' | ')} | ${ratio} |`);
}

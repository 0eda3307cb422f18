// The colour reduction of a photograph in the page, in Debian's Chromium,
// against the same C function run natively on the same pixels on one
// thread: the worker's drhalo_reduce call (pixels in the module's heap to
// indices and palette), and with the copies into and out of the heap, as the
// page's worker measures them; bench/reduce_bench (Google Benchmark) for the
// native figure.
//
// Usage: node web/bench/reduce_bench.mjs [SIDE] [REPEATS]   (4096, 5)
//   HALO_REDUCE_BENCH names the native program (build/bench/bin/reduce_bench
//   by default: cmake -DHALO_BUILD_BENCH=ON, target reduce_bench).
// The photograph is GraphicsMagick's rose, a photograph, enlarged to SIDE x
// SIDE with a fine grain of seeded noise (ImageMagick), as a PNG: the page
// and the native program read its pixels through the same png.mjs.

import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { decodePngPicture } from '../src/jobs.mjs';
import { launchBrowser } from '../tests/support/browser.mjs';
import { tempFolder } from '../tests/support/fixtures.mjs';
import { kRepo, kSite } from '../tests/support/paths.mjs';
import { serve } from '../tests/support/server.mjs';

const side = Number(process.argv[2] ?? 4096);
const repeats = Number(process.argv[3] ?? 5);
const nativeProgram = process.env.HALO_REDUCE_BENCH ?? path.join(kRepo, 'build/bench/bin/reduce_bench');

// The choices, as reduce_bench names them.
const kChoices = [
  { name: '256 colours, dithered', colours: 256, dither: true, palette: 'own' },
  { name: '256 colours', colours: 256, dither: false, palette: 'own' },
  { name: '16 colours, dithered', colours: 16, dither: true, palette: 'own' },
  { name: 'VGA palette, dithered', colours: 256, dither: true, palette: 'vga' },
];

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fastest = (values) => Math.min(...values);
const load = () => os.loadavg().map((value) => value.toFixed(1)).join(' ');
const cell = (values) => `${fastest(values).toFixed(0)} (${median(values).toFixed(0)})`;

const work = tempFolder('halo-reduce-bench-');
try {
  const photo = path.join(work.folder, 'photo.png');
  execFileSync('convert-im6.q16', ['rose:', '-filter', 'Lanczos', '-resize', `${side}x${side}!`, '-seed', '1',
    '-attenuate', '0.15', '+noise', 'Gaussian', photo]);
  const picture = decodePngPicture(readFileSync(photo), 0);
  if (picture.kind !== 'rgb' || picture.layout !== 3) {
    throw new Error(`the photograph decodes as ${picture.kind} of ${picture.layout} bytes a pixel, not RGB`);
  }
  const raw = path.join(work.folder, 'photo.rgb');
  writeFileSync(raw, picture.pixels);

  console.log(`${side} x ${side}, ${repeats} runs each; load average before: ${load()} (${os.cpus().length} cores)`);
  const report = JSON.parse(execFileSync(nativeProgram, [raw, String(side), String(side),
    `--benchmark_repetitions=${repeats}`, '--benchmark_min_time=0.01', '--benchmark_format=json'],
  { encoding: 'utf8', maxBuffer: 1 << 24 }));
  const native = new Map();
  for (const run of report.benchmarks.filter((entry) => entry.run_type === 'iteration')) {
    const name = run.run_name.replace(/\/real_time$/, '');
    native.set(name, [...(native.get(name) ?? []), run.real_time]);
  }

  const server = await serve(kSite);
  const chromium = await launchBrowser();
  const rows = [];
  try {
    const page = await chromium.browser.newPage();
    await page.goto(`${server.origin}/`);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    for (const choice of kChoices) {
      await page.$eval('#dither', (node, on) => {
        node.checked = on;
      }, choice.dither);
      await page.select('#palette-choice', choice.palette);
      await page.$eval('#colours', (node, count) => {
        node.value = count;
      }, choice.colours);
      const call = [];
      const withCopies = [];
      for (let i = 0; i < repeats; i++) {
        if (i === 0) {
          const input = await page.$('#pick-files');
          await input.uploadFile(photo);
        } else {
          await page.click('.card[data-path="photo.cut"] .action-again');
        }
        await page.waitForFunction(() => document.querySelector('.card[data-path="photo.cut"]')?.dataset.state === 'pending');
        await page.waitForFunction(() => ['ready', 'failed'].includes(document.querySelector('.card[data-path="photo.cut"]')?.dataset.state),
          { timeout: 300_000 });
        const timings = await page.$eval('.card[data-path="photo.cut"]', (node) => ({ ...node.dataset }));
        if (timings.state !== 'ready') {
          throw new Error(`the page did not convert the photograph: ${await page.$eval('.card .error', (node) => node.textContent)}`);
        }
        if (choice.palette === 'own' && choice.colours === 256 && i === 0) {
          console.log(await page.$eval('.card[data-path="photo.cut"] .note', (node) => node.textContent));
        }
        call.push(Number(timings.reduceMs));
        withCopies.push(Number(timings.reduceWithCopiesMs));
      }
      rows.push({ choice, native: native.get(choice.name), call, withCopies });
    }
  } finally {
    await chromium.close();
    await server.close();
  }

  console.log(`load average after: ${load()}`);
  console.log('');
  console.log('| choice | native drhalo_reduce ms | worker: drhalo_reduce ms | worker: with heap copies ms | worker call / native |');
  console.log('|---|---|---|---|---|');
  for (const { choice, native: nativeTimes, call, withCopies } of rows) {
    const ratio = (fastest(call) / fastest(nativeTimes)).toFixed(2);
    console.log(`| ${choice.name} | ${cell(nativeTimes)} | ${cell(call)} | ${cell(withCopies)} | ${ratio} |`);
  }
} finally {
  work.remove();
}

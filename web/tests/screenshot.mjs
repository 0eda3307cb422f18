// The README's pictures of the page.
//
// Usage: node web/tests/screenshot.mjs IMAGE.cut OUT.png
//        node web/tests/screenshot.mjs PICTURE OUT.png [COLOURS]
// A CUT image and its PAL file opened in the viewer, the pointer on the
// picture and on a swatch; or a picture converted to CUT (COLOURS, by
// default 16, dithered) and shown before and after.
//
// docs/browser.png is ImageMagick's built-in wizard picture, made so:
//   convert wizard: -resize 75% -colors 256 PNG8:wizard.png
//   halocut convert wizard.png wizard.cut
//   node web/tests/screenshot.mjs wizard.cut docs/browser.png
// docs/browser-photo.png is GraphicsMagick's built-in rose, a photograph:
//   gm convert rose: -filter Lanczos -resize 480x316! rose.png
//   node web/tests/screenshot.mjs rose.png docs/browser-photo.png 16

import { existsSync } from 'node:fs';
import path from 'node:path';

import { launchBrowser } from './support/browser.mjs';
import { kSite } from './support/paths.mjs';
import { serve } from './support/server.mjs';

const [inputPath, outPath, colours = '16'] = process.argv.slice(2);
if (!inputPath || !outPath) {
  console.error('usage: node web/tests/screenshot.mjs IMAGE.cut|PICTURE OUT.png [COLOURS]');
  process.exit(2);
}
const isCut = /\.cut$/i.test(inputPath);
const server = await serve(kSite);
const chromium = await launchBrowser();

async function pointAt(page, selector, across, down) {
  const box = await page.$eval(selector, (node) => {
    const rect = node.getBoundingClientRect();
    return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
  });
  await page.mouse.move(box.left + box.width * across, box.top + box.height * down);
}

try {
  const page = await chromium.browser.newPage();
  await page.setViewport({ width: 1100, height: isCut ? 1250 : 860 });
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  if (!isCut) {
    await page.$eval('#colours', (node, count) => {
      node.value = count;
      node.dispatchEvent(new Event('change'));
    }, colours);
  }
  const input = await page.$('#pick-files');
  const palPath = inputPath.replace(/\.[^./]*$/, '.PAL');
  await input.uploadFile(...[inputPath, ...(isCut ? [palPath] : [])].filter((file) => existsSync(file)));
  const name = path.basename(inputPath).replace(/\.[^.]*$/, '.cut');
  const cardPath = isCut ? path.basename(inputPath) : name;
  await page.waitForFunction((want) => document.querySelector(`.card[data-path="${want}"]`)?.dataset.state === 'ready',
    { timeout: 120_000 }, cardPath);
  await page.click(`.card[data-path="${cardPath}"] .open`);
  await page.waitForFunction(() => document.querySelector('#viewer').dataset.state === 'ready');
  if (isCut) {
    await page.hover('#swatches .swatch[data-index="40"]');
    await page.evaluate(() => window.scrollTo(0, 0));
    await pointAt(page, '#canvas', 0.45, 0.3);
    await page.screenshot({ path: outPath, fullPage: true });
  } else {
    await page.keyboard.press('b');
    await page.waitForFunction(() => document.querySelector('#viewer').dataset.compare === 'true');
    await page.evaluate(() => window.scrollTo(0, 0));
    await pointAt(page, '#canvas', 0.42, 0.35);
    // The choices and the viewer down to the pointer's line; not the swatches.
    const bottom = await page.$eval('#pointer', (node) => node.getBoundingClientRect().bottom + window.scrollY);
    await page.screenshot({ path: outPath, clip: { x: 0, y: 0, width: 1100, height: Math.ceil(bottom + 12) } });
  }
  console.log(`wrote ${outPath}`);
} finally {
  await chromium.close();
  await server.close();
}

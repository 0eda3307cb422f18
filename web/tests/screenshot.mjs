// The README's picture of the page: a CUT image and its PAL file opened in
// the viewer, with the pointer on the picture and on a swatch.
//
// Usage: node web/tests/screenshot.mjs IMAGE.cut OUT.png
// docs/browser.png is ImageMagick's built-in wizard picture, made so:
//   convert wizard: -resize 75% -colors 256 PNG8:wizard.png
//   halocut convert wizard.png wizard.cut
//   node web/tests/screenshot.mjs wizard.cut docs/browser.png

import { existsSync } from 'node:fs';
import path from 'node:path';

import { launchBrowser } from './support/browser.mjs';
import { kSite } from './support/paths.mjs';
import { serve } from './support/server.mjs';

const [cutPath, outPath] = process.argv.slice(2);
if (!cutPath || !outPath) {
  console.error('usage: node web/tests/screenshot.mjs IMAGE.cut OUT.png');
  process.exit(2);
}
const palPath = cutPath.replace(/\.[^./]*$/, '.PAL');
const server = await serve(kSite);
const chromium = await launchBrowser();
try {
  const page = await chromium.browser.newPage();
  await page.setViewport({ width: 1100, height: 1250 });
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  const input = await page.$('#pick-files');
  await input.uploadFile(...[cutPath, palPath].filter((file) => existsSync(file)));
  const name = path.basename(cutPath);
  await page.waitForFunction((want) => document.querySelector(`.card[data-path="${want}"]`)?.dataset.state === 'ready', {}, name);
  await page.click(`.card[data-path="${name}"] .open`);
  await page.waitForFunction(() => document.querySelector('#viewer').dataset.state === 'ready');
  await page.hover('#swatches .swatch[data-index="40"]');
  const box = await page.$eval('#canvas', (canvas) => {
    canvas.scrollIntoView({ block: 'center' });
    const rect = canvas.getBoundingClientRect();
    return { x: rect.left + rect.width * 0.45, y: rect.top + rect.height * 0.3 };
  });
  await page.evaluate(() => window.scrollTo(0, 0));
  const again = await page.$eval('#canvas', (canvas) => {
    const rect = canvas.getBoundingClientRect();
    return { x: rect.left + rect.width * 0.45, y: rect.top + rect.height * 0.3 };
  });
  await page.mouse.move(again.x ?? box.x, again.y ?? box.y);
  await page.screenshot({ path: outPath, fullPage: true });
  console.log(`wrote ${outPath}`);
} finally {
  await chromium.close();
  await server.close();
}

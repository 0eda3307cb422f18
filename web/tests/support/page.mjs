// The page opened in Debian's Chromium as the browser suites drive it:
// served from 127.0.0.1 by the test itself, downloads allowed into a folder
// of their own, and every problem the page meets (an error in its console or
// its code, a request that failed or was answered with an error) kept, so
// that a suite can say at its end that there was none.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';

import { launchBrowser } from './browser.mjs';
import { tempFolder } from './fixtures.mjs';
import { kArtifacts, kSite } from './paths.mjs';
import { serve } from './server.mjs';

// `ratio`: the screen's device pixels per CSS pixel, as a screen scaled so
// gives it (Chromium's own scale factor, not an emulation of one, which lays
// pages out otherwise).
export async function openPage({ ratio = 1, width = 1200, height = 900 } = {}) {
  assert.ok(existsSync(path.join(kSite, 'drhalo.wasm')), `no page in ${kSite}: build it (scripts/build_web.sh)`);
  mkdirSync(kArtifacts, { recursive: true });
  const server = await serve(kSite);
  const chromium = await launchBrowser(ratio === 1 ? [] : [`--force-device-scale-factor=${ratio}`]);
  const page = await chromium.browser.newPage();
  if (ratio === 1) {
    await page.setViewport({ width, height });
  } else {
    // No emulated viewport: the window's own, at the screen's scale.
    await page.setViewport(null);
    const session = await page.createCDPSession();
    const { windowId } = await session.send('Browser.getWindowForTarget');
    await session.send('Browser.setWindowBounds', { windowId, bounds: { width, height } });
  }
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on('requestfailed', (request) => problems.push(`failed: ${request.url()} ${request.failure()?.errorText}`));
  page.on('response', (response) => {
    if (response.status() >= 400) {
      problems.push(`${response.status()}: ${response.url()}`);
    }
  });
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  const downloads = tempFolder('halo-downloads-');
  const session = await chromium.browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', {
    behavior: 'allowAndName', downloadPath: downloads.folder, eventsEnabled: true,
  });
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  return {
    chromium,
    page,
    server,
    session,
    downloads,
    problems,
    requests,
    close: async () => {
      await chromium.close();
      await server.close();
      downloads.remove();
    },
  };
}

// Files dropped on the page as a person drops them: { name: bytes }.
export async function drop(page, files) {
  const payload = Object.entries(files).map(([name, bytes]) => ({ name, data: Buffer.from(bytes).toString('base64') }));
  await page.evaluate((given) => {
    const transfer = new DataTransfer();
    for (const { name, data } of given) {
      const bytes = Uint8Array.from(atob(data), (char) => char.charCodeAt(0));
      transfer.items.add(new File([bytes], name));
    }
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, payload);
}

// Resolves once there are `count` cards and none is still pending.
export async function settled(page, count, timeout = 60_000) {
  await page.waitForFunction(
    (want) => {
      const cards = [...document.querySelectorAll('.card')];
      return cards.length === want && cards.every((card) => card.dataset.state !== 'pending');
    },
    { timeout },
    count,
  );
}

export async function card(page, pathName) {
  return page.$eval(`.card[data-path="${pathName}"]`, (node) => ({
    state: node.dataset.state,
    width: Number(node.dataset.width),
    height: Number(node.dataset.height),
    palette: node.dataset.palette,
    meta: node.querySelector('.meta').textContent,
    note: node.querySelector('.note').textContent,
    error: node.querySelector('.error').textContent,
    actions: [...node.querySelectorAll('.actions button')].map((button) => button.textContent),
  }));
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(kArtifacts, `${name}.png`), fullPage: true });
}

export async function openImage(page, pathName) {
  await page.click(`.card[data-path="${pathName}"] .open`);
  await viewerShows(page, pathName);
}

export async function viewerShows(page, pathName) {
  await page.waitForFunction((want) => {
    const viewer = document.querySelector('#viewer');
    return viewer.dataset.state === 'ready' && viewer.dataset.path === want;
  }, { timeout: 30_000 }, pathName);
}

export async function closeViewer(page) {
  await page.click('#viewer-close');
}

// The RGBA pixels a canvas holds.
export async function canvasPixels(page, selector = '#canvas') {
  return page.$eval(selector, (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) {
      text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    }
    return { width: canvas.width, height: canvas.height, rgba: btoa(text) };
  });
}

// Clicks `selector` for `count` downloads through the browser's own
// download behaviour: resolves to { name: the file's path } once a download
// of each name has completed. The files are saved by their downloads' ids,
// so that a name downloaded twice stays apart. Headless Chromium drops a
// download now and then without a word (no event at all, about one in
// eleven, in a pattern by count, not by time): a click that has not started
// them all within a few seconds is made once more.
export async function clickDownloads(opened, selector, count) {
  const { session, page, downloads } = opened;
  const names = new Map();
  const done = {};
  let begun = 0;
  const finished = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`only ${Object.keys(done).length} of ${count} downloads completed`)), 30_000);
    const onBegin = (event) => {
      begun++;
      names.set(event.guid, event.suggestedFilename);
    };
    const onProgress = (event) => {
      if (event.state === 'completed') {
        done[names.get(event.guid)] = path.join(downloads.folder, event.guid);
      } else if (event.state === 'canceled') {
        reject(new Error(`download ${names.get(event.guid)} was cancelled`));
      }
      if (Object.keys(done).length === count) {
        clearTimeout(timer);
        session.off('Browser.downloadWillBegin', onBegin);
        session.off('Browser.downloadProgress', onProgress);
        resolve(done);
      }
    };
    session.on('Browser.downloadWillBegin', onBegin);
    session.on('Browser.downloadProgress', onProgress);
  });
  await page.click(selector);
  for (let waited = 0; begun < count && waited < 3000; waited += 100) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  if (begun < count) {
    await page.click(selector);
  }
  return finished;
}

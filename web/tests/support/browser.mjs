// Debian's Chromium, headless, driven by puppeteer-core: no browser is
// downloaded. HALO_CHROMIUM names another Chromium.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import puppeteer from 'puppeteer-core';

function chromiumPath() {
  if (process.env.HALO_CHROMIUM) {
    return process.env.HALO_CHROMIUM;
  }
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('no chromium on PATH: install Debian\'s chromium package, or set HALO_CHROMIUM');
  }
}

// { browser, close() }: a fresh profile each time, removed on close.
export async function launchBrowser(extraArgs = []) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'halo-chromium-'));
  // CUT + PAL is two downloads of one click, which Chromium lets a page make
  // once a person has allowed it several; headless, it cannot ask. The
  // profile starts as one that allows them.
  mkdirSync(path.join(profile, 'Default'));
  writeFileSync(path.join(profile, 'Default', 'Preferences'),
    JSON.stringify({ profile: { default_content_setting_values: { automatic_downloads: 1 } } }));
  const args = [
    '--disable-gpu',
    '--no-first-run',
    // This machine has no network beyond loopback: Chromium's own traffic
    // (updates, sync, safe browsing) would only fail and slow it.
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-quic',
  ];
  // Chromium refuses to start as root inside its sandbox; users are not root.
  if (process.getuid?.() === 0) {
    args.push('--no-sandbox');
  }
  args.push(...extraArgs);
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    userDataDir: profile,
    args,
  });
  return {
    browser,
    close: async () => {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

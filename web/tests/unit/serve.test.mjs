// scripts/serve_web.sh as a person runs it: the page of the folder
// HALO_WEB_OUT names (where build_web.sh put it), on the port given, with
// the types that a module worker, WebAssembly and the icon need.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { tempFolder } from '../support/fixtures.mjs';
import { kRepo, kSite } from '../support/paths.mjs';

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test('serve_web.sh serves the page that HALO_WEB_OUT names, on the port given', async () => {
  // A folder of its own, which is not the one serve_web.sh serves by default.
  const site = tempFolder('halo-site-');
  cpSync(kSite, site.folder, { recursive: true });
  const port = await freePort();
  const server = spawn('bash', [path.join(kRepo, 'scripts/serve_web.sh'), String(port)], {
    env: { ...process.env, HALO_WEB_OUT: site.folder },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  try {
    const said = await new Promise((resolve, reject) => {
      let out = '';
      server.stdout.on('data', (chunk) => {
        out += chunk;
        if (out.includes('\n')) {
          resolve(out);
        }
      });
      server.on('exit', (code) => reject(new Error(`serve_web.sh ended (${code})`)));
    });
    assert.match(said, new RegExp(`^The CUT viewer: http://127\\.0\\.0\\.1:${port}/`));
    const types = {
      '/': 'text/html; charset=utf-8',
      '/worker.js': 'text/javascript',
      '/drhalo.wasm': 'application/wasm',
      '/icon.svg': 'image/svg+xml',
    };
    for (const [where, type] of Object.entries(types)) {
      const response = await fetch(`http://127.0.0.1:${port}${where}`);
      assert.equal(response.status, 200, where);
      assert.equal(response.headers.get('content-type'), type, where);
      await response.arrayBuffer();
    }
  } finally {
    server.kill();
    site.remove();
  }
});

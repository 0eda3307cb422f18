// Puts the page together in one folder that any static server can serve:
// index.html, style.css and the icon as they are, the page's code and the worker's
// each as one module (with fast-png and fflate inside, since a worker
// cannot take an import map), and the filter's WebAssembly module beside
// them. Nothing is fetched.
//
// Usage: node web/build.mjs WASM_DIR OUT_DIR
//   WASM_DIR holds drhalo.mjs and drhalo.wasm (the emscripten build's).

import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { build } from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
const [wasmDir, outDir] = process.argv.slice(2);
if (!wasmDir || !outDir) {
  console.error('usage: node web/build.mjs WASM_DIR OUT_DIR');
  process.exit(2);
}

rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });
for (const name of ['index.html', 'style.css', 'icon.svg']) {
  copyFileSync(path.join(here, name), path.join(outDir, name));
}
for (const name of ['drhalo.mjs', 'drhalo.wasm']) {
  copyFileSync(path.join(wasmDir, name), path.join(outDir, name));
}
await build({
  entryPoints: { app: path.join(here, 'src/app.mjs'), worker: path.join(here, 'src/worker.mjs') },
  outdir: outDir,
  bundle: true,
  format: 'esm',
  target: 'es2022',
  platform: 'browser',
  external: ['./drhalo.mjs'],
  logLevel: 'warning',
});
console.log(`the page is in ${outDir}`);

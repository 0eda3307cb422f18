// The filter's WebAssembly module under Node, as the page's worker opens
// it: the build's drhalo.mjs factory, given the .wasm file's bytes (its web
// build cannot find the file by itself outside a browser).

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { pathToFileURL } from 'node:url';

import { openHalo } from '../../src/halo.mjs';
import { tempFolder } from './fixtures.mjs';
import { kSite } from './paths.mjs';

export async function loadFactory() {
  const { default: factory } = await import(pathToFileURL(path.join(kSite, 'drhalo.mjs')).href);
  return factory;
}

export async function openTestHalo() {
  const factory = await loadFactory();
  return openHalo(factory, { wasmBinary: readFileSync(path.join(kSite, 'drhalo.wasm')) });
}

// A test file's module and temporary folder: `ready(halo, work)` runs before
// the file's tests, once both exist; the folder goes after them.
export function withModule(ready) {
  let work;
  before(async () => {
    const halo = await openTestHalo();
    work = tempFolder();
    ready(halo, work);
  });
  after(() => work?.remove());
}

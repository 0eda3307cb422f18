// Where the tests find what the build made. The CI stage and the build
// script set these; the defaults are the build script's own folders.

import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const kRepo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
// The assembled page (web/build.mjs's output).
export const kSite = process.env.HALO_WEB_SITE ?? path.join(kRepo, 'build/web');
// halocut, which makes the fixtures and the reference PNGs.
export const kHalocut = process.env.HALOCUT ?? path.join(kRepo, 'build/release/bin/halocut');
// Screenshots and downloads of the browser suite.
export const kArtifacts = process.env.HALO_WEB_ARTIFACTS ?? path.join(kRepo, 'build/web-tests');

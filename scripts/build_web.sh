#!/usr/bin/env bash
# Builds the page of web/: the filter, its kernel and the host library as
# one WebAssembly module (Debian's emscripten, offline), then the page
# around it in build/web/, ready for any static server
# (bash scripts/serve_web.sh serves it on 127.0.0.1).
# Usage: scripts/build_web.sh   (HALO_WEB_OUT: another folder for the page)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

wasm_build="$HALO_ROOT/build/wasm"
out=${HALO_WEB_OUT:-$HALO_ROOT/build/web}

ensure_packages "${HALO_WEB_PACKAGES[@]}"
# Debian's npm goes with Debian's Node; a Node from elsewhere brings its own.
command -v npm >/dev/null 2>&1 || ensure_packages npm
# emscripten's compiler runs on Node and finds Debian's acorn only here when
# Node is not Debian's own.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

stage "building the WebAssembly module"
emcmake cmake -S "$HALO_ROOT" -B "$wasm_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DHALO_BUILD_TESTS=OFF -DHALO_BUILD_TOOLS=OFF -DHALO_WERROR=ON >&2
cmake --build "$wasm_build" --parallel "$HALO_JOBS" --target drhalo_web >&2

# The page's libraries, as the lockfile pins them, once. No package's install
# script runs: none is needed (esbuild's program comes as a package of its own).
if [ ! -f "$HALO_ROOT/web/node_modules/.package-lock.json" ] ||
    [ "$HALO_ROOT/web/package-lock.json" -nt "$HALO_ROOT/web/node_modules/.package-lock.json" ]; then
    stage "installing the page's npm packages (npm ci)"
    (cd "$HALO_ROOT/web" && npm ci --ignore-scripts --no-audit --no-fund >&2)
fi

stage "assembling the page"
node "$HALO_ROOT/web/build.mjs" "$wasm_build/web" "$out" >&2

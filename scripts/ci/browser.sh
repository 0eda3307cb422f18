#!/usr/bin/env bash
# The page in the browser: the WebAssembly module and the page built from a
# fresh folder (Debian's emscripten, offline; npm ci from the lockfile), the
# module's unit tests under Node, then the page's suite in Debian's Chromium,
# headless. halocut, built here too, makes the fixtures and the reference
# files that the page must agree with. The pictures are made at test time:
# photographs by GraphicsMagick (its built-in rose), WebP by cwebp, AVIF by
# avifenc, an ICO by ImageMagick.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

picture_packages=(graphicsmagick imagemagick webp libavif-bin)
ensure_packages "${HALO_BUILD_PACKAGES[@]}" "${HALO_WEB_PACKAGES[@]}" "${HALO_WEB_TEST_PACKAGES[@]}" \
    "${picture_packages[@]}"

native="$HALO_ROOT/build/browser-native"
site="$HALO_ROOT/build/browser-web"
stage "halocut for the fixtures"
configure_and_build "$native" -DCMAKE_BUILD_TYPE=Release -DHALO_BUILD_TESTS=OFF -DHALO_WERROR=ON

stage "the WebAssembly module and the page"
HALO_WEB_OUT="$site" timeout 600 bash "$HALO_ROOT/scripts/build_web.sh"

export HALOCUT="$native/bin/halocut" HALO_WEB_SITE="$site" HALO_WEB_ARTIFACTS="$HALO_ROOT/build/web-tests"
cd "$HALO_ROOT/web"
stage "the WebAssembly module under Node"
timeout 300 node --test tests/unit/*.test.mjs
stage "the page in Chromium (screenshots in build/web-tests)"
timeout 300 node --test tests/browser/*.test.mjs

#!/usr/bin/env bash
# Builds the filter, its kernel and halocut, then shows halocut on the sample
# image in samples/: its description, and a conversion to PNG.
# Usage: scripts/run.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

ensure_packages "${HALO_BUILD_PACKAGES[@]}"
stage "building (Release)"
configure_and_build "$HALO_ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DHALO_BUILD_TESTS=OFF

halocut="$HALO_ROOT/build/release/bin/halocut"
cd "$HALO_ROOT"
stage "halocut info samples/sample.cut"
"$halocut" info samples/sample.cut
stage "halocut convert samples/sample.cut build/sample.png"
"$halocut" convert -f samples/sample.cut build/sample.png
ls -l build/sample.png

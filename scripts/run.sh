#!/usr/bin/env bash
# Builds the filter, its kernel and halocut, and shows halocut on the sample
# image in samples/. Usage: scripts/run.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

ensure_packages "${HALO_BUILD_PACKAGES[@]}"
stage "building (Release)"
configure_and_build "$HALO_ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DHALO_BUILD_TESTS=OFF

halocut="$HALO_ROOT/build/release/bin/halocut"
stage "halocut info samples/sample.cut"
"$halocut" info "$HALO_ROOT/samples/sample.cut"

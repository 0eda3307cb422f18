#!/usr/bin/env bash
# Makes samples/sample.cut and samples/sample.PAL with the project's own code:
# make_sample draws a palette PNG, and halocut converts it through the filter.
# Usage: samples/regenerate.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

build=${1:-$HALO_ROOT/build/release}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$HALO_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" --parallel "$HALO_JOBS" --target halocut make_sample >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/make_sample" "$work/sample.png"
"$build/bin/halocut" convert -f "$work/sample.png" "$HALO_ROOT/samples/sample.cut"
"$build/bin/halocut" info "$HALO_ROOT/samples/sample.cut"

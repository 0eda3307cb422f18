#!/usr/bin/env bash
# CUT to PNG through libvips against halocut and GraphicsMagick: vips copy
# x.cut x.png with the built module, halocut convert x.cut x.png and
# gm convert x.cut x.png, each the fastest of a few whole processes, with
# wall time, CPU time (user + system) and peak resident memory from
# /usr/bin/time. Then the peak memory of vips copy of a 16384 x 16384 CUT
# image to PNG with 1 to all of the processors as libvips' worker threads.
#
# Usage: vips/vips_bench.sh [BUILD_DIR] [SIDE]
#   BUILD_DIR  a Release build (default build/bench; configured and built
#              here when missing)
#   SIDE       the images' width and height (default 8192)
# Environment: HALO_BENCH_RUNS (default 3): runs per command, the fastest kept.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

build=${1:-$HALO_ROOT/build/bench}
side=${2:-8192}
runs=${HALO_BENCH_RUNS:-3}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$HALO_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALO_BUILD_TESTS=OFF >&2
fi
cmake --build "$build" --parallel "$HALO_JOBS" --target halocut vips-cut >&2
halocut=$build/bin/halocut
export VIPSHOME=$build/vips/home
work=$(mktemp -d "${TMPDIR:-/tmp}/vips-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# timed NAME OUTPUT COMMAND...: the fastest of $runs runs by wall time, with
# that run's CPU time and peak memory; OUTPUT is removed before each run.
timed() {
    local name=$1 output=$2
    shift 2
    local best="" line=""
    for _ in $(seq "$runs"); do
        rm -f "$output"
        sync
        /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/errors" ||
            { cat "$work/errors" >&2; exit 1; }
        read -r wall user system kilobytes <"$work/time"
        if [ -z "$best" ] || awk -v a="$wall" -v b="$best" 'BEGIN {exit !(a < b)}'; then
            best=$wall
            line=$(awk -v w="$wall" -v u="$user" -v s="$system" -v k="$kilobytes" -v n="$name" \
                'BEGIN {printf "| %s | %.2f | %.2f | %.0f |", n, w, u + s, k / 1024}')
        fi
    done
    echo "$line"
}

# A CUT image of SIDE x SIDE: uniform noise (random indices), or stripes 64
# pixels wide in all 256 indices (long runs), through vips and cutsave, with
# a palette of the indices' own grey.
make_cut() {
    local kind=$1 width=$2 height=$3 out=$4
    if [ "$kind" = noise ]; then
        head -c $((width * height)) /dev/urandom >"$work/raw"
        vips rawload "$work/raw" "$work/image.v" "$width" "$height" 1
        rm -f "$work/raw"
    else
        vips identity "$work/ramp.v"
        vips zoom "$work/ramp.v" "$work/wide.v" 64 1
        vips crop "$work/wide.v" "$work/row.v" 0 0 "$width" 1
        vips replicate "$work/row.v" "$work/image.v" 1 "$height"
        rm -f "$work/ramp.v" "$work/wide.v" "$work/row.v"
    fi
    vips cutsave "$work/image.v" "$out"
    rm -f "$work/image.v"
}

echo "$(nproc) processors; load average $(cut -d' ' -f1-3 /proc/loadavg); $(vips --version); $(gm -version | head -1)"
for kind in noise stripes; do
    make_cut "$kind" "$side" "$side" "$work/$kind.cut"
    echo
    echo "$side x $side $kind, CUT file $(stat -c %s "$work/$kind.cut") bytes"
    echo "| command | wall s | CPU s | peak MiB |"
    echo "|---|---|---|---|"
    timed "vips copy x.cut x.png" "$work/out.png" vips copy "$work/$kind.cut" "$work/out.png"
    timed "vips copy x.cut 'x.png[compression=1]'" "$work/out.png" vips copy "$work/$kind.cut" \
        "$work/out.png[compression=1]"
    timed "halocut convert x.cut x.png" "$work/out.png" "$halocut" convert -q "$work/$kind.cut" "$work/out.png"
    timed "gm convert x.cut x.png" "$work/out.png" gm convert "$work/$kind.cut" "$work/out.png"
    timed "vips copy x.cut x.ppm" "$work/out.ppm" vips copy "$work/$kind.cut" "$work/out.ppm"
    timed "halocut convert x.cut x.ppm" "$work/out.ppm" "$halocut" convert -q "$work/$kind.cut" "$work/out.ppm"
    rm -f "$work/$kind.cut" "$work/$kind.PAL" "$work/out.png" "$work/out.ppm"
done

echo
echo "16384 x 16384 stripes, vips copy x.cut x.png against libvips' worker threads"
make_cut stripes 16384 16384 "$work/big.cut"
vips cutload "$work/big.cut" "$work/big-source.png"
echo "| VIPS_CONCURRENCY | CUT wall s | CPU s | peak MiB | PNG (libvips' own loader) wall s | CPU s | peak MiB |"
echo "|---|---|---|---|---|---|---|"
for threads in 1 2 4 8 "$(nproc)"; do
    cut=$(VIPS_CONCURRENCY=$threads timed "$threads" "$work/big.png" vips copy "$work/big.cut" "$work/big.png")
    png=$(VIPS_CONCURRENCY=$threads timed x "$work/big.png" vips copy "$work/big-source.png" "$work/big.png")
    echo "$cut${png#| x |}"
done

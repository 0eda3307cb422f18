#!/usr/bin/env bash
# CI: the benchmarks build in Release and each runs once for a few iterations,
# so that they cannot rot, and so does the comparison with GraphicsMagick on
# small images; the figures themselves are not judged here (see
# BENCHMARKS.md for how to measure). About a minute on two cores.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

ensure_packages "${HALO_BUILD_PACKAGES[@]}" libbenchmark-dev time python3 python3-matplotlib graphicsmagick \
    imagemagick pngquant python3-numpy

build="$HALO_ROOT/build/bench"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DHALO_WERROR=ON -DHALO_BUILD_BENCH=ON \
    -DHALO_BUILD_TESTS=OFF

# A short minimum time: one or a few iterations of each benchmark.
stage "codec_bench, briefly"
"$build/bin/codec_bench" --benchmark_min_time=0.01
# Without the 16384 x 16384 images: their files alone take over a gigabyte of
# the temporary folder.
stage "filter_bench, briefly"
"$build/bin/filter_bench" --benchmark_min_time=0.01 --benchmark_filter='-/16384/'
stage "rescue_bench, briefly, and its recovery of damaged files beside gm on one seed"
"$build/bin/rescue_bench" --benchmark_min_time=0.01
"$build/bin/rescue_bench" --recovery --seeds 1
stage "halocut end to end, on a small image"
HALO_BENCH_RUNS=1 bash "$HALO_ROOT/bench/halocut_bench.sh" "$build" 1024 noise
stage "halocut against GraphicsMagick, on small images, and the report with its plots"
plots=$(mktemp -d "${TMPDIR:-/tmp}/halocut-plots.XXXXXX")
trap 'rm -rf "$plots"' EXIT
timeout 300 /usr/bin/python3 "$HALO_ROOT/bench/gm_bench.py" --halocut "$build/bin/halocut" --quick \
    --out "$plots/result.json"
/usr/bin/python3 "$HALO_ROOT/bench/gm_report.py" "$plots/result.json" --plots "$plots" >/dev/null
test -s "$plots/scaling.svg" && test -s "$plots/cost_per_pixel.svg"
stage "CUT to PPM beside dd, on a small image"
timeout 120 /usr/bin/python3 "$HALO_ROOT/bench/ppm_copy.py" --halocut "$build/bin/halocut" --side 512 --pairs 1 \
    --out "$plots/ppm_copy.json"
if [ -e "$build/python/halocut/__init__.py" ]; then
    stage "the Python package beside fltLoad and GraphicsMagick, on small images"
    HALO_BENCH_RUNS=1 /usr/bin/python3 "$HALO_ROOT/bench/python_bench.py" "$build" 512
fi
stage "colour reduction against pngquant and GraphicsMagick, on one photograph"
timeout 300 /usr/bin/python3 "$HALO_ROOT/bench/quality.py" --halocut "$build/bin/halocut" --quick

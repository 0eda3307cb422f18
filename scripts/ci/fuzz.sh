#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time from the seeds:
# those the generator makes now and those kept in fuzz/corpus/ (crashers
# included). Any invariant broken, any sanitizer report, fails the stage and
# leaves the input in build/fuzz/artifacts/.
#
# HALO_FUZZ_SECONDS: time per harness (default 40: up to sixteen harnesses,
# the desktop's two and the libvips module's where built, two at a time, in
# about five and a half minutes).
# HALO_FUZZ_PARALLEL: harnesses run at once (default 2).
# HALO_FUZZ_DIR: the build directory (default build/fuzz).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

ensure_packages "${HALO_BUILD_PACKAGES[@]}" "${HALO_DESKTOP_PACKAGES[@]}" "${HALO_VIPS_PACKAGES[@]}" clang \
    libclang-rt-14-dev

seconds=${HALO_FUZZ_SECONDS:-40}
parallel=${HALO_FUZZ_PARALLEL:-2}
dir=${HALO_FUZZ_DIR:-$HALO_ROOT/build/fuzz}
harnesses=(decode_row encode_row info load palette host_load rescue image_png image_ppm image_jpeg image_gif image_bmp image_pnm)

stage "building the fuzz harnesses"
CC=clang CXX=clang++ cmake -S "$HALO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALO_BUILD_FUZZ=ON -DHALO_BUILD_TESTS=OFF -DHALO_BUILD_TOOLS=ON \
    -DHALO_SANITIZE=address,undefined -DHALO_WERROR=ON >&2
# The desktop adapters' and the libvips module's harnesses, where the build
# has their libraries.
for harness in pixbuf_loader qt_handler vips_loader; do
    if cmake --build "$dir" --target help | grep -q "^fuzz_$harness:"; then
        harnesses+=("$harness")
    fi
done
targets=(fuzz_make_seeds)
for harness in "${harnesses[@]}"; do
    targets+=("fuzz_$harness")
done
cmake --build "$dir" --parallel "$HALO_JOBS" --target "${targets[@]}" >&2

rm -rf "$dir/seeds" "$dir/ci"
"$dir/bin/fuzz_make_seeds" "$dir/seeds" >&2
mkdir -p "$dir/artifacts"

# One harness: a fresh working corpus, the seeds read from both places.
run_harness() {
    local harness=$1
    local work=$dir/ci/$harness
    local dict=$HALO_ROOT/fuzz/cut.dict
    local seeds=$dir/seeds/$harness
    case $harness in
        image_*) dict=$HALO_ROOT/fuzz/image.dict ;;
        # The generator's CUT files seed the harnesses that it makes none for.
        *) [ -d "$seeds" ] || seeds=$dir/seeds/info ;;
    esac
    mkdir -p "$work/corpus" "$seeds"
    (cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$dir/bin/fuzz_$harness" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -dict="$dict" -artifact_prefix="$dir/artifacts/$harness-" \
        corpus "$seeds" "$HALO_ROOT/fuzz/corpus/$harness") >"$work/log" 2>&1
}

report() {
    local harness=$1 status=$2
    local log=$dir/ci/$harness/log
    local done_line
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    if [ "$status" -ne 0 ]; then
        echo "fuzz_$harness FAILED (exit $status):" >&2
        tail -n 40 "$log" >&2
        return 1
    fi
    echo "fuzz_$harness: ${done_line:-no final stats}" >&2
}

stage "fuzzing each harness for ${seconds}s, $parallel at a time"
declare -A pids=()
failed=0
for harness in "${harnesses[@]}"; do
    while [ "${#pids[@]}" -ge "$parallel" ]; do
        for running in "${!pids[@]}"; do
            if ! kill -0 "${pids[$running]}" 2>/dev/null; then
                status=0
                wait "${pids[$running]}" || status=$?
                report "$running" "$status" || failed=1
                unset "pids[$running]"
            fi
        done
        sleep 1
    done
    run_harness "$harness" &
    pids[$harness]=$!
done
for running in "${!pids[@]}"; do
    status=0
    wait "${pids[$running]}" || status=$?
    report "$running" "$status" || failed=1
done

if [ "$failed" -ne 0 ]; then
    echo "fuzzing found a fault; the inputs are in $dir/artifacts/" >&2
    exit 1
fi
echo "every harness ran ${seconds}s with no fault"

#!/usr/bin/env bash
# Builds and runs every test: the suite in a normal build and under
# AddressSanitizer + UndefinedBehaviorSanitizer, then each further stage in
# scripts/ci/ (fuzzing, threads, the Windows module, benchmarks, ...).
# Usage: scripts/test.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

ensure_packages "${HALO_BUILD_PACKAGES[@]}" "${HALO_TEST_PACKAGES[@]}" "${HALO_DESKTOP_PACKAGES[@]}"

# The later stages' packages download and install while the suites build:
# apt waits on the network, the builds on the cores. A stage whose packages
# this misses installs them itself when it starts.
mapfile -t stage_packages < <(
    for extra in "$HALO_ROOT"/scripts/ci/*.sh; do
        HALO_LIST_PACKAGES=1 bash "$extra" </dev/null || true
    done | sort -u
)
mkdir -p "$HALO_ROOT/build"
prefetch_log="$HALO_ROOT/build/stage-packages.log"
ensure_packages "${stage_packages[@]}" >"$prefetch_log" 2>&1 &
prefetch=$!

stage "the rooms' include walls"
bash "$HALO_ROOT/scripts/check_includes.sh"

stage "normal build and test suite"
configure_and_build "$HALO_ROOT/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALO_WERROR=ON
run_ctest "$HALO_ROOT/build/test"

stage "AddressSanitizer + UndefinedBehaviorSanitizer build and test suite"
configure_and_build "$HALO_ROOT/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DHALO_WERROR=ON \
    -DHALO_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_ctest "$HALO_ROOT/build/sanitize"

if ! wait "$prefetch"; then
    stage "the stages' packages did not all install; each stage tries its own"
    tail -n 20 "$prefetch_log" >&2
fi

for extra in "$HALO_ROOT"/scripts/ci/*.sh; do
    [ -e "$extra" ] || continue
    stage "$(basename "$extra" .sh)"
    bash "$extra"
done

stage "all tests passed"

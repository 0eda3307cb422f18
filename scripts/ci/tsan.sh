#!/usr/bin/env bash
# ThreadSanitizer: the tests that run probes, loads and saves on several
# threads at once, halocut's PNG compression on several threads and its
# PPM writer's overlapped stages, in a
# build where the module, the kernel and the tests are all instrumented. Any
# data race reported fails the stage.
#
# Only the threaded tests run here: the rest of the suite asserts kernel
# details (block addresses reused, system read counts) that TSan's own
# allocator and interceptors change, and the other builds run it already.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

ensure_packages "${HALO_BUILD_PACKAGES[@]}" libtsan2

dir=$HALO_ROOT/build/tsan
stage "ThreadSanitizer build"
configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALO_WERROR=ON -DHALO_SANITIZE=thread \
    -DHALO_BUILD_TOOLS=ON

stage "threaded tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4 \
    run_ctest "$dir" --no-tests=error -R 'Threads\.|OnSeveralThreads|Concurrent|CancelledThread|PngDeflate\.|Ppm\.'

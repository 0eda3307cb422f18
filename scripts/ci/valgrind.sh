#!/usr/bin/env bash
# Valgrind memcheck on the reference host: its end-to-end tests with every
# halocut run under memcheck, then halocut's info, check and convert on the
# project's generated CUT files, sound and damaged. Any memcheck error or a
# definite or indirect leak fails the stage.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

ensure_packages "${HALO_BUILD_PACKAGES[@]}" "${HALO_TEST_PACKAGES[@]}" valgrind

# The same build as the normal test stage, so that nothing is rebuilt there.
dir=$HALO_ROOT/build/test
stage "build for memcheck"
configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALO_WERROR=ON

memcheck=(valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
          --show-leak-kinds=definite,indirect --track-fds=no -q)

# The listing is read whole: grep -q would stop reading early, and under
# pipefail ctest's broken pipe would count as no tests at all.
listing=$(ctest --test-dir "$dir" -N -R '^Halocut\.')
if grep -q 'Test *#' <<<"$listing"; then
    stage "halocut end-to-end tests, each run of the tool under memcheck"
    HALOCUT_TEST_WRAPPER="${memcheck[*]}" run_ctest "$dir" -R '^Halocut\.' --timeout 1200
else
    echo "no halocut end-to-end tests in this build; the direct runs below still go" >&2
fi

stage "halocut on generated CUT files under memcheck"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$dir/bin/fuzz_make_seeds" "$work/seeds" >/dev/null
mkdir -p "$work/images" "$work/out"
for seed in "$work"/seeds/info/*; do
    cp "$seed" "$work/images/$(basename "$seed").cut"
done
runs=0
# halocut exits 0 or 1 (a file failed); memcheck's own 99 or a crash is a fault.
under_memcheck() {
    local status=0
    "${memcheck[@]}" "$dir/bin/halocut" "$@" >/dev/null 2>"$work/last.err" || status=$?
    runs=$((runs + 1))
    if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
        echo "halocut $* exited $status under memcheck:" >&2
        cat "$work/last.err" >&2
        exit 1
    fi
}
for image in "$work"/images/*.cut; do
    under_memcheck info "$image"
    under_memcheck check "$image"
done
under_memcheck convert "$work"/images/*.cut -o "$work/out"
for png in "$work"/out/*.png; do
    [ -e "$png" ] || continue
    under_memcheck convert "$png" "$work/out/$(basename "$png" .png).back.cut"
done
echo "$runs halocut runs under memcheck, no error and no leak"

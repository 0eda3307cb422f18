#!/usr/bin/env bash
# libvips as its users get it: the module built into the normal test build
# (build/test; nothing else is rebuilt), its tests from the build tree (the
# vips label: the C API, the vips tools, the loader's fuzz seeds), the module
# installed with cmake --install to a prefix and found there through
# VIPSHOME, and the peak memory of a 16384 x 16384 CUT image through
# vips copy to PNG, which must stay under 64 MiB.
#
# About half a minute beyond the build of the module and the install of
# libvips-dev and libvips-tools. The installed Debian package is used by
# scripts/ci/packages.sh.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

ensure_packages "${HALO_BUILD_PACKAGES[@]}" "${HALO_TEST_PACKAGES[@]}" "${HALO_VIPS_PACKAGES[@]}"

test_build_label vips -DHALO_VIPS_REQUIRED=ON
dir=$HALO_TEST_BUILD

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

stage "cmake --install to a prefix: the module found there through VIPSHOME"
prefix=$work/prefix
for component in runtime vips; do
    cmake --install "$dir" --prefix "$prefix" --component "$component" >&2
done
series=$(pkg-config --modversion vips | cut -d. -f1,2)
libdir=$(pkg-config --variable=libdir vips)
module=$prefix/${libdir#"$(pkg-config --variable=prefix vips)"/}/vips-modules-$series/vips-cut.so
[ -f "$module" ] || fail "the module is not installed where libvips looks under the prefix: $module"
cp "$HALO_ROOT/samples/sample.cut" "$HALO_ROOT/samples/sample.PAL" "$work/"
# libvips looks in VIPSHOME/<its library folder's last part>/vips-modules-M.m.
header=$(cd "$work" && VIPSHOME=$(dirname "$(dirname "$(dirname "$module")")") vipsheader sample.cut)
[ "$header" = "sample.cut: 160x100 uchar, 3 bands, srgb, cutload" ] || fail "vipsheader from the prefix: $header"

stage "peak memory: a 16384 x 16384 CUT through vips copy to PNG"
export VIPSHOME=$dir/vips/home
# Stripes 64 pixels wide in all 256 indices, every row alike: made and saved
# a strip at a time.
vips identity "$work/ramp.v"
vips zoom "$work/ramp.v" "$work/wide.v" 64 1
vips replicate "$work/wide.v" "$work/stripes.v" 1 16384
vips cutsave "$work/stripes.v" "$work/big.cut"
rm -f "$work/ramp.v" "$work/wide.v" "$work/stripes.v"
# libvips sizes its buffers by its worker threads: two, as on CI's machine,
# whatever this machine has (BENCHMARKS.md has the figures for more).
VIPS_CONCURRENCY=2 /usr/bin/time -f "%M %e" -o "$work/time" vips copy "$work/big.cut" "$work/big.png"
read -r kilobytes seconds <"$work/time"
echo "vips copy 16384 x 16384 CUT -> PNG: peak $((kilobytes / 1024)) MiB, $seconds s" >&2
[ "$(vipsheader "$work/big.png")" = "$work/big.png: 16384x16384 uchar, 3 bands, srgb, pngload" ] ||
    fail "the PNG is not the image"
[ "$kilobytes" -lt $((64 * 1024)) ] || fail "peak resident memory $kilobytes KiB, over 64 MiB"
echo "vips stage passed"

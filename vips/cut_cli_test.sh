#!/usr/bin/env bash
# The libvips module through the vips tools, as a user runs them, on the
# built module found through VIPSHOME: vipsheader, vips copy, vips cutload
# and vips cutsave on the sample, generated and damaged files, each checked
# against halocut on the same files.
#
# Environment (set by ctest): VIPSHOME, VIPS_BINDIR (where vips and
# vipsheader are; the test is skipped, status 77, without them), VIPS_MODULE
# (the built vips-cut.so), HALOCUT, HALO_SAMPLES, and HALO_PRELOAD (the
# sanitizers' runtimes, set in a build with them).
set -uo pipefail

if [ -z "${VIPS_BINDIR:-}" ] || [ ! -x "$VIPS_BINDIR/vips" ] || [ ! -x "$VIPS_BINDIR/vipsheader" ]; then
    echo "skipped: no vips and vipsheader (libvips-tools)"
    exit 77
fi
# Debian's vips, with AddressSanitizer's runtime preloaded (which a module
# built with it needs), never starts: it waits forever in setlocale at its
# first line. There the module is tested by vips_api, a program of this
# build's own.
if [ -n "${HALO_PRELOAD:-}" ]; then
    echo "skipped: the system's vips does not start with the sanitizers' runtimes preloaded"
    exit 77
fi

vips() { "$VIPS_BINDIR/vips" "$@"; }
vipsheader() { "$VIPS_BINDIR/vipsheader" "$@"; }

work=$(mktemp -d)
passed=0
failed=0
cleanup() {
    if [ "$failed" -eq 0 ]; then
        rm -rf "$work"
    else
        echo "files kept in $work" >&2
    fi
}
trap cleanup EXIT
check() {
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what" >&2
    fi
}

# The pixels of a binary PPM: its last width x height x 3 bytes.
pixels() {
    tail -c "$2" "$1"
}
same_pixels() {
    cmp -s <(pixels "$1" "$3") <(pixels "$2" "$3")
}
# Two CUT files and their PAL files, byte for byte.
same_files() {
    cmp -s "$1.cut" "$2.cut" && cmp -s "$1.PAL" "$2.PAL"
}
# A command that fails, or succeeds, its errors into a file.
fails_into() {
    local errors=$1
    shift
    ! "$@" 2>"$errors"
}
succeeds_into() {
    local errors=$1
    shift
    "$@" 2>"$errors"
}
absent() {
    ! grep -q "$@"
}
listed() {
    vips -l foreign >classes.txt && grep -q "$1" classes.txt
}

cd "$work" || exit 1
cp "$HALO_SAMPLES/sample.cut" "$HALO_SAMPLES/sample.PAL" .
sample_bytes=$((160 * 100 * 3))
"$HALOCUT" convert -q sample.cut halocut.ppm || { echo "halocut cannot convert the sample" >&2; exit 1; }

# ---- the module from the build tree ------------------------------------------------
if command -v strace >/dev/null 2>&1; then
    strace -f -e trace=openat -o trace "$VIPS_BINDIR/vipsheader" sample.cut >/dev/null 2>&1
    check "libvips opens the built module ($VIPS_MODULE)" grep -q "\"$VIPS_MODULE\".* = [0-9]" trace
    check "with VIPSHOME set, the system's modules stay out" absent 'vips-magick.so" .* = [0-9]' trace
else
    echo "note: no strace; where libvips finds the module is not checked"
fi
check "vips -l foreign lists cutload at priority -50" listed 'cutload), .*priority=-50'

# ---- vipsheader -----------------------------------------------------------------------
check "vipsheader sample.cut" test "$(vipsheader sample.cut)" = "sample.cut: 160x100 uchar, 3 bands, srgb, cutload"
check "the palette was found" test "$(vipsheader -f cut-palette-status sample.cut)" = found
cp sample.cut lonely.cut
check "a CUT file without its PAL" test "$(vipsheader -f cut-palette-status lonely.cut)" = missing

# ---- vips copy and cutload --------------------------------------------------------------
check "vips copy sample.cut sample.ppm" vips copy sample.cut vips.ppm
check "vips copy gives halocut's pixels" same_pixels vips.ppm halocut.ppm "$sample_bytes"
check "vips copy sample.cut sample.png" vips copy sample.cut vips.png
check "the PNG is RGB" test "$(vipsheader vips.png)" = "vips.png: 160x100 uchar, 3 bands, srgb, pngload"
check "the PNG read back" vips copy vips.png png.ppm
check "the PNG holds halocut's pixels" same_pixels png.ppm halocut.ppm "$sample_bytes"
check "vips cutload --indices" vips cutload sample.cut indices.v --indices
check "the indices are one band" test "$(vipsheader indices.v)" = "indices.v: 160x100 uchar, 1 band, b-w, cutload"
check "vips cutload --palette" vips cutload lonely.cut given.ppm --palette sample.PAL
check "a given palette colours a lonely CUT file as halocut colours it with its own" \
    same_pixels given.ppm halocut.ppm "$sample_bytes"

# ---- cutsave ---------------------------------------------------------------------------
check "vips copy sample.cut copy.cut" vips copy sample.cut copy.cut
check "the copy keeps the indices and the PAL, byte for byte" same_files copy sample
check "vips cutsave of a PNG" vips cutsave vips.png saved.cut
check "halocut reads cutsave's file" "$HALOCUT" convert -q saved.cut saved.ppm
check "with the sample's pixels" same_pixels saved.ppm halocut.ppm "$sample_bytes"
check "the indices saved as they are, with a palette" vips cutsave indices.v indices.cut --palette sample.PAL
check "and their file is the sample's" same_files indices sample

# A generated image of many colours, reduced as halocut reduces it.
for band in red green blue; do
    vips gaussnoise "$band.v" 300 200 --mean 128 --sigma 70 && vips cast "$band.v" "$band-8.v" uchar
done
check "a generated RGB image" vips bandjoin "red-8.v green-8.v blue-8.v" noise.png
check "vips cutsave --colours 32" vips cutsave noise.png noise.cut --colours 32
check "halocut --colors 32" "$HALOCUT" convert -q noise.png halocut-noise.cut --colors 32
check "cutsave reduces as halocut does" same_files noise halocut-noise
check "vips cutsave --colours 8 --dither 0" vips cutsave noise.png plain.cut --colours 8 --dither 0
check "halocut --colors 8 --no-dither" "$HALOCUT" convert -q noise.png halocut-plain.cut --colors 8 --no-dither
check "cutsave without dithering as halocut" same_files plain halocut-plain

# ---- damaged files and fail-on -----------------------------------------------------------
head -c 3000 sample.cut >short.cut
cp sample.PAL short.PAL
"$HALOCUT" check short.cut 2>check.txt
sentence=$(sed 's/^halocut: short.cut: //' check.txt)
check "halocut names the damage" test -n "$sentence"
check "fail-on none: vips copy gives the rows" succeeds_into copy.txt vips copy short.cut short.png
# The load, unlike halocut's check, runs into the damage in fltLoad, which
# gives a result code of its own.
check "with the filter's sentence as a warning" grep -qF "cutload: ${sentence% (RESULT_*}" copy.txt
check "the image has every row" test "$(vipsheader short.png)" = "short.png: 160x100 uchar, 3 bands, srgb, pngload"
# What it gives is the rescue's image: halocut's --rescue of the same file.
check "halocut convert --rescue short.cut" "$HALOCUT" convert -q --rescue short.cut halocut-short.ppm
check "vips copy short.cut short.ppm" vips copy short.cut short.ppm
check "fail-on none gives halocut's rescue" same_pixels short.ppm halocut-short.ppm "$sample_bytes"
check "with the rescue's report as a warning" grep -qF "$("$HALOCUT" check --rescue short.cut | sed 's/^short.cut: //')" copy.txt
# The first row's byte count 0: the rows after it come back too.
{ head -c 6 sample.cut; printf '\0\0'; tail -c +9 sample.cut; } >zero.cut
check "halocut refuses zero.cut" fails_into zero.txt "$HALOCUT" check zero.cut
cp sample.PAL zero.PAL
check "halocut convert --rescue zero.cut" "$HALOCUT" convert -q --rescue zero.cut halocut-zero.ppm
check "vips copy zero.cut zero.ppm" vips copy zero.cut zero.ppm
check "a byte count of 0 gives halocut's rescue" same_pixels zero.ppm halocut-zero.ppm "$sample_bytes"
check "fail-on truncated: vips copy fails" fails_into strict.txt vips copy 'short.cut[fail_on=truncated]' x.png
check "with the filter's sentence" grep -qF "$sentence" strict.txt
check "vips cutload --fail-on error fails" fails_into error.txt vips cutload short.cut x.v --fail-on error
check "with the filter's sentence" grep -qF "$sentence" error.txt

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

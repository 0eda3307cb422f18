#!/usr/bin/env bash
# halocut.exe under Wine, end to end, against the Linux build of the same
# tool: the same file through the same filter must give the same report and
# the same PPM bytes on both systems; Windows paths (drive, '\', spaces,
# non-ASCII names, a companion spelt ".pal") work; PNG, which the Windows
# build lacks, and every failure are refused in one line with exit status 1
# and leave no file behind. With HALOCUT_PNG=1, halocut.exe has libpng:
# its PNG files and the Linux tool's go both ways; else PNG is refused.
# Usage: HALOCUT_EXE=.../halocut.exe HALOCUT_LINUX=.../halocut [HALOCUT_PNG=1] windows_halocut.sh
# (in a Wine prefix that is ready: WINEPREFIX set, wineboot done)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
exe=${HALOCUT_EXE:?HALOCUT_EXE names halocut.exe}
linux=${HALOCUT_LINUX:?HALOCUT_LINUX names the Linux halocut}
with_png=${HALOCUT_PNG:-0}
sample=samples/sample.cut
cd "$root"

work=$(mktemp -d "${TMPDIR:-/tmp}/halocut-win.XXXXXX")
trap 'rm -rf "$work"' EXIT
wwork=$(winepath -w "$work")
failed=0

fail() {
    echo "FAIL: $*" >&2
    failed=1
}

# win ARGS...: halocut.exe's standard output in $work/out (line ends as
# Unix has them, for text), standard error in $work/err, status in $status.
win() {
    status=0
    wine "$exe" "$@" >"$work/out.raw" 2>"$work/err.raw" </dev/null || status=$?
    tr -d '\r' <"$work/out.raw" >"$work/out"
    tr -d '\r' <"$work/err.raw" >"$work/err"
}

# expect NAME STATUS STDERR_PATTERN: the last win's status and its standard
# error, whose first line must match the pattern ("" for none at all); a
# failure's message is that one line, usage adds a hint after it.
expect() {
    local name=$1 want=$2 pattern=$3
    if [ "$status" -ne "$want" ]; then
        fail "$name: exit status $status, want $want; stderr: $(cat "$work/err")"
        return
    fi
    if [ -z "$pattern" ]; then
        if [ -s "$work/err" ]; then
            fail "$name: unexpected stderr: $(cat "$work/err")"
        fi
        return 0
    fi
    local lines
    lines=$(wc -l <"$work/err")
    if { [ "$want" -ne 2 ] && [ "$lines" -ne 1 ]; } || ! head -n 1 "$work/err" | grep -Eq -- "$pattern"; then
        fail "$name: stderr is not one line matching /$pattern/: $(cat "$work/err")"
    fi
}

# same_as_linux NAME ARGS...: the Windows tool's standard output equals the
# Linux tool's for the same arguments.
same_as_linux() {
    local name=$1
    shift
    "$linux" "$@" >"$work/linux.out" 2>/dev/null || true
    if ! cmp -s "$work/out" "$work/linux.out"; then
        fail "$name: output differs from the Linux build's:"
        diff "$work/linux.out" "$work/out" >&2 || true
    fi
}

# no_stray FOLDER: nothing of halocut's temporary files is left there.
no_stray() {
    local stray
    stray=$(find "$1" -name '.halocut-*' -print)
    [ -z "$stray" ] || fail "temporary files left behind: $stray"
}

# Reports and the version, as on Linux.
for args in "--version" "info $sample" "info --json $sample" "check $sample"; do
    # shellcheck disable=SC2086 # the table's words are the arguments
    win $args
    expect "$args" 0 ""
    # shellcheck disable=SC2086
    same_as_linux "$args" $args
done

# PPM on standard output: binary, byte for byte the Linux build's.
"$linux" convert "$sample" - >"$work/linux.ppm"
win convert "$sample" -
expect "PPM to standard output" 0 ""
cmp -s "$work/out.raw" "$work/linux.ppm" || fail "PPM on standard output differs from the Linux build's"

# A Windows path: drive, backslashes, spaces, non-ASCII names, the companion
# spelt in lower case; the output folder named with a trailing backslash.
mkdir "$work/in put" "$work/sortie é"
cp "$sample" "$work/in put/Ünïcødé ß.CUT"
cp samples/sample.PAL "$work/in put/Ünïcødé ß.pal"
win convert "$wwork\\in put\\Ünïcødé ß.CUT" "$wwork\\sortie é\\résultat.ppm"
expect "convert by Windows paths" 0 ""
cmp -s "$work/sortie é/résultat.ppm" "$work/linux.ppm" ||
    fail "PPM written by a Windows path differs from the Linux build's"
win info "$wwork\\in put\\Ünïcødé ß.CUT"
expect "info by a Windows path" 0 ""
grep -qF "palette $wwork\\in put\\Ünïcødé ß.pal" "$work/out" ||
    fail "info does not find the lower-case companion: $(cat "$work/out")"
win convert -t ppm "$wwork\\in put\\Ünïcødé ß.CUT" "$sample" -o "$wwork\\sortie é\\"
expect "convert -o DIR" 0 ""
for name in "Ünïcødé ß.ppm" sample.ppm; do
    cmp -s "$work/sortie é/$name" "$work/linux.ppm" || fail "convert -o DIR: $name differs from the Linux build's"
done
no_stray "$work"

# A path past the filter's 259-character companion name, in the \\?\ form
# that Windows needs for it: the input is read through a link in a folder of
# %TEMP%, which goes afterwards; an output there is refused in words.
a=$(printf 'a%.0s' $(seq 120))
b=$(printf 'b%.0s' $(seq 120))
mkdir -p "$work/$a/$b"
cp "$sample" "$work/$a/$b/img.cut"
cp samples/sample.PAL "$work/$a/$b/img.PAL"
long="\\\\?\\$wwork\\$a\\$b"
win check "$long\\img.cut"
expect "check by a long path" 0 ""
win convert "$long\\img.cut" "$wwork\\long.ppm"
expect "convert by a long path" 0 ""
cmp -s "$work/long.ppm" "$work/linux.ppm" || fail "PPM from a long path differs from the Linux build's"
win convert "$sample" "$long\\img.ppm"
expect "output by a long path" 1 "img\\.ppm: cannot open the folder .*: "
staged=$(find "$WINEPREFIX/drive_c/users" -maxdepth 4 -name 'halocut-*' -print 2>/dev/null)
[ -z "$staged" ] || fail "a staging folder was left behind: $staged"
no_stray "$work"

# A damaged file: refused without --rescue, and with it the same report,
# the same PPM and the same repaired CUT + PAL as the Linux build's.
head -c 3000 "$sample" >"$work/broken.cut"
cp samples/sample.PAL "$work/broken.PAL"
win convert "$wwork\\broken.cut" "$wwork\\refused.ppm"
expect "a damaged file without --rescue" 1 "broken\\.cut: truncated: "
[ ! -e "$work/refused.ppm" ] || fail "a refused damaged file left an output"
win check --rescue --json "$wwork\\broken.cut"
expect "check --rescue --json" 0 ""
"$linux" check --rescue --json "$work/broken.cut" >"$work/linux.json" 2>/dev/null || true
sed 's/"file":"[^"]*"//' "$work/out" >"$work/win.fields"
sed 's/"file":"[^"]*"//' "$work/linux.json" >"$work/linux.fields"
cmp -s "$work/win.fields" "$work/linux.fields" ||
    fail "check --rescue --json differs from the Linux build's: $(cat "$work/out") against $(cat "$work/linux.json")"
win convert --rescue "$wwork\\broken.cut" "$wwork\\rescued.ppm"
expect "convert --rescue" 0 "broken\\.cut: rescued 75 of 100 rows exactly"
"$linux" convert -q --rescue "$work/broken.cut" "$work/linux-rescued.ppm" 2>/dev/null
cmp -s "$work/rescued.ppm" "$work/linux-rescued.ppm" || fail "the rescue's PPM differs from the Linux build's"
win convert --rescue "$wwork\\broken.cut" "$wwork\\repaired.cut"
expect "convert --rescue to CUT" 0 "broken\\.cut: rescued "
"$linux" convert -q --rescue "$work/broken.cut" "$work/linux-repaired.cut" 2>/dev/null
cmp -s "$work/repaired.cut" "$work/linux-repaired.cut" && cmp -s "$work/repaired.PAL" "$work/linux-repaired.PAL" ||
    fail "the repaired CUT + PAL differ from the Linux build's"
no_stray "$work"

# An existing output is kept without -f, replaced with it.
printf 'keep me' >"$work/existing.ppm"
win convert "$sample" "$wwork\\existing.ppm"
expect "existing output without -f" 1 "existing\\.ppm: already exists \\(use -f to overwrite it\\)"
[ "$(cat "$work/existing.ppm")" = "keep me" ] || fail "an existing output was changed without -f"
win convert -f "$sample" "$wwork\\existing.ppm"
expect "existing output with -f" 0 ""
cmp -s "$work/existing.ppm" "$work/linux.ppm" || fail "-f did not replace the output with the image"
no_stray "$work"

# Failures: one line naming the file and the cause, status 1, no output.
head -c 40 "$sample" >"$work/truncated.cut"
printf 'not an image at all\n' >"$work/text.cut"
failures=(
    "missing file|info $wwork\\missing.cut|missing\\.cut: cannot open the file: "
    "missing file, check|check $wwork\\missing.cut|missing\\.cut: cannot open the file: "
    "truncated file|check $wwork\\truncated.cut|truncated\\.cut: truncated: the file ends inside row [0-9]+ of 100"
    "not a CUT file|info $wwork\\text.cut|text\\.cut: not a CUT file"
    "missing output folder|convert $sample $wwork\\nowhere\\out.ppm|nowhere.*: no such folder"
)
if [ "$with_png" != 1 ]; then
    failures+=("PNG output|convert $sample $wwork\\out.png|sample\\.cut: this build of halocut has no PNG support")
fi
for row in "${failures[@]}"; do
    IFS='|' read -r name args pattern <<<"$row"
    # shellcheck disable=SC2086
    win $args
    expect "$name" 1 "^halocut: .*$pattern"
done
[ ! -e "$work/out.png" ] || fail "a refused PNG conversion left out.png"
[ ! -e "$work/nowhere" ] || fail "a failed conversion made a folder"
no_stray "$work"

# A batch with one bad file converts the others and says so with status 1.
mkdir "$work/batch"
win convert -t ppm "$sample" "$wwork\\truncated.cut" -o "$wwork\\batch"
expect "batch with a bad file" 1 "truncated\\.cut: truncated"
cmp -s "$work/batch/sample.ppm" "$work/linux.ppm" || fail "the batch's sound file was not converted"
[ ! -e "$work/batch/truncated.ppm" ] || fail "the batch's bad file left an output"
no_stray "$work"

# same_files NAME A B: the two files hold the same bytes.
same_files() {
    cmp -s "$2" "$3" || fail "$1: $(basename "$2") differs from $(basename "$3")"
}

if [ "$with_png" = 1 ]; then
    # CUT to PNG on Windows: the Linux tool turns that PNG back into the
    # sample's own CUT and PAL bytes.
    mkdir "$work/png"
    win convert "$sample" "$wwork\\png\\from windows.png"
    expect "CUT to PNG" 0 ""
    "$linux" convert "$work/png/from windows.png" "$work/png/linux back.cut"
    same_files "PNG of Windows, read on Linux" "$work/png/linux back.cut" "$sample"
    same_files "PNG of Windows, read on Linux" "$work/png/linux back.PAL" samples/sample.PAL

    # PNG to CUT on Windows, through fltSave, which writes the palette file.
    "$linux" convert "$sample" "$work/png/from linux.png"
    win convert "$wwork\\png\\from linux.png" "$wwork\\png\\retour é.cut"
    expect "PNG to CUT" 0 ""
    same_files "PNG to CUT on Windows" "$work/png/retour é.cut" "$sample"
    same_files "PNG to CUT on Windows" "$work/png/retour é.PAL" samples/sample.PAL

    # An existing image and palette: kept without -f; with it both replaced,
    # the palette by the exchange of names, and nothing else left.
    printf 'old image' >"$work/png/old.cut"
    printf 'old palette' >"$work/png/old.PAL"
    win convert "$wwork\\png\\from linux.png" "$wwork\\png\\old.cut"
    expect "existing CUT without -f" 1 "old\\.cut: already exists"
    [ "$(cat "$work/png/old.cut")$(cat "$work/png/old.PAL")" = "old imageold palette" ] ||
        fail "an existing CUT or PAL file was changed without -f"
    win convert -f "$wwork\\png\\from linux.png" "$wwork\\png\\old.cut"
    expect "existing CUT with -f" 0 ""
    same_files "existing CUT with -f" "$work/png/old.cut" "$sample"
    same_files "existing CUT with -f" "$work/png/old.PAL" samples/sample.PAL

    # The same PNG bytes from both tools: the sample, which the automatic
    # level compresses whole through libdeflate, and a flat 320 x 200
    # picture, whose pieces are zlib's run-length coding.
    same_files "PNG of the sample, Windows and Linux" "$work/png/from windows.png" "$work/png/from linux.png"
    python3 - "$work/png/flat.png" <<'PY'
import random, struct, sys, zlib
def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
random.seed(3)
row = bytearray()
while len(row) < 320:
    row += bytes([random.randrange(16) * 16]) * random.randrange(2, 40)
rows = b"".join(b"\0" + bytes(row[y % 7:y % 7 + 320]) for y in range(200))
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 320, 200, 8, 0, 0, 0, 0)))
    out.write(chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY
    "$linux" convert "$work/png/flat.png" "$work/png/flat.cut"
    "$linux" convert "$work/png/flat.cut" "$work/png/flat linux.png"
    win convert "$wwork\\png\\flat.cut" "$wwork\\png\\flat windows.png"
    expect "CUT to PNG, flat" 0 ""
    same_files "PNG of a flat picture, Windows and Linux" "$work/png/flat windows.png" "$work/png/flat linux.png"
    no_stray "$work"
    leftover=$(find "$work/png" -name '*.swap' -print)
    [ -z "$leftover" ] || fail "the exchange left $leftover"
fi

# Wrong usage is status 2.
win convert "$sample"
expect "convert without an output" 2 "convert needs an input and an output"

if [ "$failed" -ne 0 ]; then
    echo "halocut.exe under Wine: FAILED" >&2
    exit 1
fi
echo "halocut.exe under Wine: every case as expected" >&2

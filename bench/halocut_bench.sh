#!/usr/bin/env bash
# The reference host end to end: halocut convert of a CUT image to PPM and to
# PNG, and of a PNG to CUT, each timed as a whole process with its peak
# memory (/usr/bin/time -v), beside what bounds it: fltLoad of the same file
# (from filter_bench, in the same build) and a plain write of the output's
# bytes. CUT to PPM is then repeated at other heights: the peak memory must
# not grow with the height.
#
# Usage: bench/halocut_bench.sh [BUILD_DIR] [SIDE] [KIND]
#   BUILD_DIR  a Release build with -DHALO_BUILD_BENCH=ON (default build/bench;
#              configured and built here when missing)
#   SIDE       the image's width and height (default 8192)
#   KIND       noise or mixed (default noise)
# Environment: HALO_BENCH_RUNS (default 3): runs per command, the fastest kept.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

build=${1:-$HALO_ROOT/build/bench}
side=${2:-8192}
kind=${3:-noise}
runs=${HALO_BENCH_RUNS:-3}
case $kind in noise | mixed) ;; *) echo "KIND is noise or mixed" >&2; exit 2 ;; esac

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$HALO_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALO_BUILD_BENCH=ON \
        -DHALO_BUILD_TESTS=OFF >&2
fi
cmake --build "$build" --parallel "$HALO_JOBS" --target halocut filter_bench >&2
# The GdkPixbuf loader, where the build has it, for the thumbnailers' line.
pixbuf_cache=""
if cmake --build "$build" --parallel "$HALO_JOBS" --target pixbufloader-cut halo_mime_database >/dev/null 2>&1 &&
    command -v gdk-pixbuf-thumbnailer >/dev/null; then
    pixbuf_cache=$build/desktop/loaders.cache
fi
halocut="$build/bin/halocut"
work=$(mktemp -d "${TMPDIR:-/tmp}/halocut-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A greyscale PNG of WIDTH x HEIGHT: noise, or paint-like rows (flat stretches,
# pairs and detail), 64 distinct rows cycled.
make_png() {
    python3 - "$1" "$2" "$3" "$kind" <<'PY'
import os, random, struct, sys, zlib
path, width, height, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
random.seed(8)
def paint_row():
    row = bytearray()
    while len(row) < width:
        choice = random.randrange(4)
        if choice == 0:
            row += os.urandom(1 + random.randrange(3))
        else:
            row += bytes([random.randrange(16) * 16]) * (2 if choice == 1 else 3 + random.randrange(40))
    return bytes(row[:width])
pool = [b"\0" + (os.urandom(width) if kind == "noise" else paint_row()) for _ in range(64)]
with open(path, "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n")
    out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
    packer = zlib.compressobj(1)
    block = []
    for y in range(height):
        block.append(pool[y % 64])
        if len(block) == 64 or y == height - 1:
            data = packer.compress(b"".join(block))
            if data:
                out.write(chunk(b"IDAT", data))
            block = []
    out.write(chunk(b"IDAT", packer.flush()))
    out.write(chunk(b"IEND", b""))
PY
}

# timed NAME OUTPUT COMMAND...: the fastest of $runs runs, wall time measured
# here (nanoseconds) and peak resident memory from /usr/bin/time -v. OUTPUT
# (or "-") and its companion .PAL are removed before each run, outside the timing, so that every run
# writes a new file rather than replacing one.
timed() {
    local name=$1 output=$2
    shift 2
    local best="" peak=""
    for _ in $(seq "$runs"); do
        local start end elapsed rss
        [ "$output" = - ] || rm -f "$output" "${output%.*}.PAL"
        sync
        start=$(date +%s%N)
        /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
        end=$(date +%s%N)
        elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f", (b - a) / 1e9}')
        rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
        if [ -z "$best" ] || awk -v a="$elapsed" -v b="$best" 'BEGIN {exit !(a < b)}'; then
            best=$elapsed
            peak=$rss
        fi
    done
    printf '%-44s %9.3f s %10d KiB\n' "$name" "$best" "$peak"
    echo "$best" >"$work/last"
}

# Writing N bytes (rounded down to whole MiB) to a new file with plain
# write() in 1 MiB blocks: halocut leaves a new output to the system's
# write-back, as dd does.
plain_write=(bash -c 'dd if=/dev/zero of="$2" bs=1M count=$(($1 / 1048576)) status=none' plain-write)

stage "making a ${side} x ${side} ${kind} PNG"
make_png "$work/in.png" "$side" "$side"
"$halocut" convert -q -f "$work/in.png" "$work/image.cut"
cut_bytes=$(stat -c %s "$work/image.cut")
ppm_bytes=$((3 * side * side + ${#side} * 2 + 5))
echo "CUT file: $cut_bytes bytes; PPM: about $ppm_bytes bytes" >&2

stage "halocut convert, whole processes (fastest of $runs)"
printf '%-44s %11s %14s\n' "operation" "time" "peak memory"
timed "halocut convert PNG -> CUT" "$work/out.cut" "$halocut" convert -q "$work/in.png" "$work/out.cut"
timed "halocut convert CUT -> PNG" "$work/out.png" "$halocut" convert -q "$work/image.cut" "$work/out.png"
timed "halocut convert CUT -> PPM" "$work/out.ppm" "$halocut" convert -q "$work/image.cut" "$work/out.ppm"
ppm_seconds=$(cat "$work/last")
timed "halocut convert CUT -> PPM on stdout" - "$halocut" convert -q "$work/image.cut" -
stdout_seconds=$(cat "$work/last")
timed "plain write of the PPM's bytes (dd)" "$work/plain.ppm" "${plain_write[@]}" \
    "$(stat -c %s "$work/out.ppm")" "$work/plain.ppm"
write_seconds=$(cat "$work/last")
# A desktop's thumbnail of it: halocut reads a row at a time and sums; a
# GdkPixbuf thumbnailer gathers the file, decodes it whole, then scales.
timed "halocut thumbnail -s 256" "$work/thumb.png" "$halocut" thumbnail -q -s 256 "$work/image.cut" "$work/thumb.png"
if [ -n "$pixbuf_cache" ]; then
    timed "gdk-pixbuf-thumbnailer -s 256 (this loader)" "$work/thumb.png" env GDK_PIXBUF_MODULE_FILE="$pixbuf_cache" \
        XDG_DATA_HOME="$build/desktop/share" gdk-pixbuf-thumbnailer -s 256 "$work/image.cut" "$work/thumb.png"
fi

load_ms=$("$build/bin/filter_bench" --benchmark_filter="^fltLoad/$kind/$side/" --benchmark_format=csv \
    --benchmark_min_time=0.5 2>/dev/null | awk -F, '/^"fltLoad/ {print $3}')
if [ -n "$load_ms" ]; then
    awk -v load="$load_ms" -v write="$write_seconds" -v ppm="$ppm_seconds" -v out="$stdout_seconds" 'BEGIN {
        bound = load / 1000 + write
        printf "%-44s %9.3f s\n", "fltLoad (filter_bench)", load / 1000
        printf "%-44s %9.3f s\n", "fltLoad + plain write", bound
        printf "%-44s %9.2f x\n", "CUT -> PPM file against that", ppm / bound
        printf "%-44s %9.2f x\n", "CUT -> PPM on stdout against fltLoad", out / (load / 1000)
    }'
else
    echo "(filter_bench has no fltLoad/$kind/$side; the ratio is left out)"
fi

stage "CUT -> PPM peak memory against the height (width $side)"
printf '%-44s %11s %14s\n' "image" "time" "peak memory"
for height in $((side / 4)) "$side" $((side * 2)); do
    [ "$height" -le 65535 ] || continue
    make_png "$work/h.png" "$side" "$height"
    "$halocut" convert -q -f "$work/h.png" "$work/h.cut"
    timed "CUT -> PPM ${side} x ${height}" "$work/h.ppm" "$halocut" convert -q "$work/h.cut" "$work/h.ppm"
    rm -f "$work/h.png" "$work/h.ppm"
done

#!/usr/bin/env bash
# Peak memory of halocut on the largest image a CUT file can hold, 65535 x
# 65535: a palette PNG of that size (made here, row by row) converted to CUT,
# and that CUT converted to PPM and to PNG on standard output. Both
# directions stream a row at a time (a PNG output holds a band of rows for
# its compression), so the peak stays small and does not grow with the
# height.
# Usage: scripts/peak_memory.sh [BUILD_DIR]   (default build/release; ~2 min)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=${1:-$HALO_ROOT/build/release}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$HALO_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" --parallel "$HALO_JOBS" --target halocut >&2
halocut="$build/bin/halocut"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stage "making a 65535 x 65535 palette PNG"
python3 - "$work/big.png" <<'PY'
import struct, sys, zlib
width = height = 65535
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
# Stripes 300 pixels wide that move by one colour per row: long runs, so the
# CUT file stays near 100 MB, and every row differs from the one before.
rows = [b"\0" + bytes(((x // 300) + y) % 256 for x in range(width)) for y in range(256)]
palette = b"".join(bytes((i, 255 - i, (i * 37) % 256)) for i in range(256))
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n")
    out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)))
    out.write(chunk(b"PLTE", palette))
    packer = zlib.compressobj(1)
    pending = []
    for y in range(height):
        pending.append(packer.compress(rows[y % 256]))
        if y % 1024 == 1023 or y == height - 1:
            if y == height - 1:
                pending.append(packer.flush())
            out.write(chunk(b"IDAT", b"".join(pending)))
            pending = []
    out.write(chunk(b"IEND", b""))
PY
ls -l "$work/big.png" >&2

measure() {
    local label=$1
    shift
    /usr/bin/time -f "%M %e" -o "$work/time" "$@"
    read -r kilobytes seconds < "$work/time"
    printf '%-34s peak %7.1f MiB  %6.1f s\n' "$label" "$(echo "$kilobytes / 1024" | bc -l)" "$seconds"
}

stage "measuring"
measure "PNG -> CUT + PAL (65535 x 65535)" "$halocut" convert --max-pixels 0 "$work/big.png" "$work/big.cut"
ls -l "$work/big.cut" >&2
# Timed on its own, with standard output a pipe, as in a pipeline.
/usr/bin/time -f "%M %e" -o "$work/time" "$halocut" convert --max-pixels 0 "$work/big.cut" - | wc -c > "$work/bytes"
read -r kilobytes seconds < "$work/time"
printf '%-34s peak %7.1f MiB  %6.1f s\n' "CUT -> PPM on stdout (65535 x 65535)" "$(echo "$kilobytes / 1024" | bc -l)" \
    "$seconds"
# "P6\n65535 65535\n255\n" is 19 bytes; then 3 bytes a pixel.
want=$((65535 * 65535 * 3 + 19))
[ "$(cat "$work/bytes")" -eq "$want" ] || { echo "PPM has $(cat "$work/bytes") bytes, want $want" >&2; exit 1; }
# A PNG is compressed in pieces on several cores: a band of rows in flight.
/usr/bin/time -f "%M %e" -o "$work/time" "$halocut" convert --max-pixels 0 --to png "$work/big.cut" - | wc -c \
    > "$work/bytes"
read -r kilobytes seconds < "$work/time"
printf '%-34s peak %7.1f MiB  %6.1f s\n' "CUT -> PNG on stdout (65535 x 65535)" "$(echo "$kilobytes / 1024" | bc -l)" \
    "$seconds"
measure "halocut info (for scale)" "$halocut" info "$work/big.cut"

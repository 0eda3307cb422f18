#!/usr/bin/python3
"""The ways of compressing a PNG's palette indices that halocut chose
between, measured on the benchmark's content: zlib's levels and strategies
(run-length, filtered, Huffman only), libdeflate's levels (through ctypes,
where Debian's libdeflate0 is installed), and the PNG row filters (None,
Sub, Up, Paeth) at zlib's level 6. One stream of the whole image each, on
one core: the size in bytes and the CPU time.

Usage: bench/png_ways.py --halocut PATH [--side N]
"""
import argparse
import ctypes
import ctypes.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gm_bench  # noqa: E402  the same images as the comparison with gm


def indices(halocut, cut):
    """The palette indices of a CUT image, row by row: halocut's PNG of it,
    whose rows are unfiltered, inflated."""
    subprocess.run([halocut, "convert", "-q", "-f", "--png-level", "0", cut, "indices.png"], check=True)
    data = open("indices.png", "rb").read()
    width, height = struct.unpack(">II", data[16:24])
    at, stream = 8, b""
    while at < len(data):
        length, tag = struct.unpack(">I4s", data[at:at + 8])
        if tag == b"IDAT":
            stream += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(stream)
    return width, height, [raw[y * (width + 1) + 1:(y + 1) * (width + 1)] for y in range(height)]


def filtered(width, rows, kind):
    """The rows with PNG filter `kind` (0 None, 1 Sub, 2 Up, 4 Paeth), each
    behind its filter byte."""
    out = bytearray()
    previous = bytes(width)
    for row in rows:
        out.append(kind)
        if kind == 0:
            out += row
        elif kind == 1:
            out += bytes((row[x] - (row[x - 1] if x else 0)) & 255 for x in range(width))
        elif kind == 2:
            out += bytes((row[x] - previous[x]) & 255 for x in range(width))
        else:
            for x in range(width):
                a, b, c = (row[x - 1] if x else 0), previous[x], (previous[x - 1] if x else 0)
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                out.append((row[x] - (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255)
        previous = row
    return bytes(out)


def timed(compress, data):
    start = time.process_time()
    size = len(compress(data))
    return size, time.process_time() - start


def libdeflate():
    name = ctypes.util.find_library("deflate")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
    lib.libdeflate_zlib_compress.restype = ctypes.c_size_t
    lib.libdeflate_zlib_compress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                             ctypes.c_size_t]
    lib.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]

    def compressor(level):
        def compress(data):
            out = ctypes.create_string_buffer(len(data) + len(data) // 100 + 1024)
            handle = lib.libdeflate_alloc_compressor(level)
            try:
                return out.raw[:lib.libdeflate_zlib_compress(handle, data, len(data), out, len(out))]
            finally:
                lib.libdeflate_free_compressor(handle)
        return compress
    return compressor


def zlib_way(level, strategy=zlib.Z_DEFAULT_STRATEGY):
    def compress(data):
        packer = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strategy)
        return packer.compress(data) + packer.flush()
    return compress


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--halocut", required=True)
    parser.add_argument("--side", type=int, default=8192)
    args = parser.parse_args()
    halocut = os.path.abspath(args.halocut)
    work = tempfile.mkdtemp(prefix="halocut-png-ways.")
    ways = [(f"zlib {n}", zlib_way(n)) for n in (1, 3, 6, 9)]
    ways += [("zlib 1 run-length", zlib_way(1, zlib.Z_RLE)), ("zlib 6 filtered", zlib_way(6, zlib.Z_FILTERED)),
             ("zlib Huffman only", zlib_way(1, zlib.Z_HUFFMAN_ONLY))]
    compressor = libdeflate()
    if compressor:
        ways += [(f"libdeflate {n}", compressor(n)) for n in (1, 6, 9, 12)]
    try:
        os.chdir(work)
        images = []
        for kind in ("noise", "paint"):
            gm_bench.grey_png(f"{kind}.png", args.side, args.side, kind, 1)
            images.append((f"{args.side}² {kind}", f"{kind}.png"))
        gm_bench.photo_png("photo.png", 1419, 1001, 7)
        images.append(("1419 × 1001 photo-like", "photo.png"))
        print("| image | way | filter | bytes | CPU s |")
        print("|---|---|---|---|---|")
        for label, png in images:
            gm_bench.make_cut(halocut, png, "image.cut")
            width, height, rows = indices(halocut, "image.cut")
            plain = filtered(width, rows, 0)
            for name, compress in ways:
                size, seconds = timed(compress, plain)
                print(f"| {label} | {name} | None | {size:,} | {seconds:.3f} |", flush=True)
            if height * width <= 4 << 20:  # the filters in Python take a while on the large images
                for kind, filter_name in ((1, "Sub"), (2, "Up"), (4, "Paeth")):
                    size, seconds = timed(zlib_way(6), filtered(width, rows, kind))
                    print(f"| {label} | zlib 6 | {filter_name} | {size:,} | {seconds:.3f} |", flush=True)
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""halocut's outputs of a fixed set of inputs, compared with a committed manifest.

Usage: outputs.py HALOCUT [--manifest FILE] [--update] [--keep DIR]

The inputs are made here, in code, the same bytes every run: CUT images with
and without their PAL files (the sample among them), and PNG, JPEG, GIF, BMP
and PNM pictures of the kinds halocut reads. halocut converts them through a
fixed table of commands: CUT to PNG, PPM, GIF, BMP and thumbnail; every
picture to CUT, plainly and with --colors, --no-dither and --palette; a few
--png-level values, -o DIR batches with --to, and standard input and output.

The manifest (outputs.manifest beside this script) holds one line per file:
the command's name, the file's name and its hash. The inputs stand in it
too, under the command name "input", so that a generator or a codec library
that makes different bytes is told apart from halocut making different
outputs. A PNG is hashed by what it decodes to (its chunks other than IDAT,
and its pixels and palette through Pillow), since the pieces of its deflate
stream may change without its image changing; every other file by its bytes.
A command's standard output stands as the file <stdout>, an exit status
other than 0 as <exit-status>.

The check prints every difference, "have" being this run's and "want" the
manifest's, and exits 1 if there is any. --update rewrites the manifest from
this run instead: for a change of outputs that is meant, to be committed with
the change that makes it. --keep DIR leaves the inputs and outputs in DIR.
Without Pillow the check is skipped (exit status 77).

The PNG, GIF, BMP, PNM, CUT and PAL inputs are written here byte by byte
(the PNG ones deflated by zlib at level 9, the GIF ones by the LZW below);
only the JPEG ones are Pillow's (libjpeg-turbo's), with every setting given.
Debian 12's Python, Pillow 9.4, zlib 1.2.13 and libjpeg-turbo 2.1.5 make
the bytes in the manifest; the versions are noted in its header.
"""

import argparse
import concurrent.futures
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

try:
    from PIL import Image, features
except ImportError:
    print("outputs.py: skipped: Pillow is missing (Debian: apt-get install python3-pil)")
    sys.exit(77)


# ---------------------------------------------------------------- pixels

class Noise:
    """xorshift32: the same numbers on every Python and machine."""

    def __init__(self, seed):
        self.state = seed or 1

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x

    def below(self, n):
        return self.next() % n


def paint_indices(width, height, seed):
    """Flat areas, bands and boxes: the long runs a paint program leaves."""
    noise = Noise(seed)
    boxes = [(noise.below(width), noise.below(height), 1 + noise.below(width // 2 + 1),
              1 + noise.below(height // 2 + 1), noise.below(256)) for _ in range(12)]
    out = bytearray(width * height)
    for y in range(height):
        row = bytearray([(y * 7 // max(height, 1)) * 9 + 3]) * width
        for (bx, by, bw, bh, colour) in boxes:
            if by <= y < by + bh:
                end = min(width, bx + bw)
                row[bx:end] = bytes([colour]) * (end - bx)
        out[y * width:(y + 1) * width] = row
    return bytes(out)


def noisy_indices(width, height, seed):
    """A gradient under noise: short runs and long literals, every index."""
    noise = Noise(seed)
    out = bytearray(width * height)
    i = 0
    for y in range(height):
        for x in range(width):
            out[i] = ((x + y) * 255 // (width + height) + noise.below(40)) & 0xFF
            i += 1
    return bytes(out)


def photo_rgb(width, height, seed, spread=24):
    """Smooth colour fields under noise: many thousands of colours."""
    noise = Noise(seed)
    out = bytearray(width * height * 3)
    i = 0
    for y in range(height):
        for x in range(width):
            r = x * 255 // max(width - 1, 1)
            g = y * 255 // max(height - 1, 1)
            b = ((x - width // 2) ** 2 + (y - height // 2) ** 2) * 255 // ((width * width + height * height) // 4 + 1)
            for value in (r, g, b):
                out[i] = max(0, min(255, value + noise.below(spread) - spread // 2))
                i += 1
    return bytes(out)


def few_colours_rgb(width, height, colours, seed):
    """An RGB picture that holds only the given colours (kept exactly)."""
    indices = paint_indices(width, height, seed)
    return b"".join(colours[v % len(colours)] for v in indices)


def ramp_palette(seed):
    noise = Noise(seed)
    return [bytes([(i * 5 + noise.below(8)) & 0xFF, (255 - i) & 0xFF, (i * 3) & 0xFF]) for i in range(256)]


# ---------------------------------------------------------------- CUT and PAL

def cut_row(row, odd=False):
    """One row record: runs of 3 or more as run packets, the rest literal.
    odd adds what readers must take but the encoder never writes: runs of
    two, empty packets after the first, and the terminator 0x80."""
    packets = bytearray()
    i = 0
    literal = bytearray()

    def flush():
        nonlocal literal
        while literal:
            part = literal[:127]
            packets.append(len(part))
            packets.extend(part)
            literal = literal[127:]

    while i < len(row):
        run = 1
        while i + run < len(row) and row[i + run] == row[i] and run < 127:
            run += 1
        if run >= 3 or (odd and run == 2):
            flush()
            packets.extend((0x80 | run, row[i]))
            if odd and packets:
                packets.extend((0x00, 0x80, row[i]))  # an empty literal, an empty run
            i += run
        else:
            literal.append(row[i])
            i += 1
    flush()
    packets.append(0x80 if odd else 0x00)
    return struct.pack("<H", len(packets)) + bytes(packets)


def cut_file(width, height, indices, odd=False, short_rows=(), trailer=b""):
    rows = []
    for y in range(height):
        row = indices[y * width:(y + 1) * width]
        if y in short_rows:
            row = row[:max(1, width // 3)]  # a short row: fewer pixels than the width
        rows.append(cut_row(row, odd))
    return struct.pack("<HHH", width, height, 0) + b"".join(rows) + trailer


def pal_file(colours, high=0, filler=0):
    """The PAL layout: a 40-byte header, then 256 entries of three 16-bit
    components, none crossing a 512-byte block; high is put in each
    component's high byte and filler in the bytes that close the blocks,
    both of which readers ignore."""
    header = bytes([0x41, 0x48, 0xE3, 0x00, 0x00, 0x00, 0x0A, 0x00, 0, 0, 0, 0])
    header += struct.pack("<HHHH", 255, 255, 255, 255) + bytes(20)
    out = bytearray(header)
    entries_per_block = [78, 85, 85, 8]
    colour = 0
    for block, count in enumerate(entries_per_block):
        for _ in range(count):
            r, g, b = colours[colour]
            out.extend(bytes([r, high, g, high, b, high]))
            colour += 1
        out.extend(bytes([filler]) * ((block + 1) * 512 - len(out)))
    return bytes(out)


# ---------------------------------------------------------------- PNG

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def pack_samples(samples, depth):
    """A row of samples at depth bits each, the first in the top bits."""
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    per_byte = 8 // depth
    out = bytearray()
    for i in range(0, len(samples), per_byte):
        byte = 0
        group = samples[i:i + per_byte]
        for j, s in enumerate(group):
            byte |= s << (8 - depth * (j + 1))
        out.append(byte)
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png_file(width, height, colour_type, depth, samples, palette=None, trns=None, interlace=False):
    """samples: a list of rows, each the row's samples (channels interleaved)."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    raw = bytearray()
    if interlace:
        for (x0, y0, dx, dy) in ADAM7:
            xs = range(x0, width, dx)
            if not xs:
                continue
            for y in range(y0, height, dy):
                row = samples[y]
                picked = [row[x * channels + c] for x in xs for c in range(channels)]
                raw.append(0)
                raw.extend(pack_samples(picked, depth))
    else:
        for row in samples:
            raw.append(0)
            raw.extend(pack_samples(row, depth))
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0,
                                                                1 if interlace else 0))
    if palette is not None:
        out += png_chunk(b"PLTE", b"".join(palette))
    if trns is not None:
        out += png_chunk(b"tRNS", trns)
    out += png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b"")
    return out


def rows_of(data, width, height, channels):
    stride = width * channels
    return [list(data[y * stride:(y + 1) * stride]) for y in range(height)]


# ---------------------------------------------------------------- GIF

def gif_lzw(indices, min_size):
    """GIF's LZW: codes of growing width, least significant bit first, a
    clear code first and whenever the table fills."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    bits = accumulator = 0
    out = bytearray()

    def emit(code, width):
        nonlocal bits, accumulator
        accumulator |= code << bits
        bits += width
        while bits >= 8:
            out.append(accumulator & 0xFF)
            accumulator >>= 8
            bits -= 8

    table, next_code, width = {}, end + 1, min_size + 1
    emit(clear, width)
    prefix = indices[0]
    for k in indices[1:]:
        key = (prefix << 8) | k
        if key in table:
            prefix = table[key]
            continue
        emit(prefix, width)
        if next_code < 4096:
            table[key] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table, next_code, width = {}, end + 1, min_size + 1
        prefix = k
    emit(prefix, width)
    emit(end, width)
    if bits:
        out.append(accumulator & 0xFF)
    blocks = bytearray([min_size])
    for i in range(0, len(out), 255):
        part = out[i:i + 255]
        blocks.append(len(part))
        blocks.extend(part)
    blocks.append(0)
    return bytes(blocks)


def gif_table(colours):
    size = 1
    while (1 << size) < len(colours):
        size += 1
    padded = list(colours) + [b"\0\0\0"] * ((1 << size) - len(colours))
    return size, b"".join(padded)


def gif_frame(left, top, width, height, indices, colours=None, transparent=None, interlace=False, min_size=8):
    out = b""
    if transparent is not None:
        out += bytes([0x21, 0xF9, 4, 1, 0, 0, transparent, 0])
    flags = 0x40 if interlace else 0
    table = b""
    if colours is not None:
        size, table = gif_table(colours)
        flags |= 0x80 | (size - 1)
    if interlace:
        order = [y for (start, step) in ((0, 8), (4, 8), (2, 4), (1, 2)) for y in range(start, height, step)]
        indices = b"".join(indices[y * width:(y + 1) * width] for y in order)
    out += b"\x2c" + struct.pack("<HHHHB", left, top, width, height, flags) + table
    return out + gif_lzw(indices, min_size)


def gif_file(width, height, colours, frames, background=0):
    flags = 0
    table = b""
    if colours is not None:
        size, table = gif_table(colours)
        flags = 0x80 | 0x70 | (size - 1)
    return b"GIF89a" + struct.pack("<HHBBB", width, height, flags, background, 0) + table + b"".join(frames) + b"\x3b"


# ---------------------------------------------------------------- BMP

def bmp_file(width, height, bits, pixel_rows, palette=(), compression=0, top_down=False, header=40, masks=None):
    """pixel_rows: each row's bytes as stored, top row first; padded here to
    4 bytes (not for RLE, whose bytes are given whole in pixel_rows[0])."""
    if compression in (1, 2):
        data = pixel_rows[0]
    else:
        rows = pixel_rows if top_down else list(reversed(pixel_rows))
        data = b"".join(r + bytes(-len(r) % 4) for r in rows)
    if header == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
        table = b"".join(bytes([b, g, r]) for (r, g, b) in palette)
    else:
        info = struct.pack("<IiiHHIIiiII", header, width, -height if top_down else height, 1, bits, compression,
                           len(data), 2835, 2835, len(palette), 0)
        if header >= 52:
            info += struct.pack("<IIII", *(masks or (0, 0, 0, 0)))[:header - 40]
            info += bytes(header - len(info))
        elif masks:
            info += struct.pack("<III", *masks[:3])
        table = b"".join(bytes([b, g, r, 0]) for (r, g, b) in palette)
    offset = 14 + len(info) + len(table)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + table + data


def bmp_rle8(width, height, indices):
    """RLE8, bottom row first: runs as (count, index), other stretches of 3
    or more in absolute mode, one skip by the delta escape."""
    out = bytearray()
    for y in reversed(range(height)):
        row = indices[y * width:(y + 1) * width]
        i = 0
        while i < width:
            run = 1
            while i + run < width and row[i + run] == row[i] and run < 255:
                run += 1
            if run >= 2:
                out.extend((run, row[i]))
                i += run
                continue
            j = i
            while j < width and j - i < 255 and (j + 1 >= width or row[j + 1] != row[j]):
                j += 1
            count = j - i
            if count >= 3:
                out.extend((0, count))
                out.extend(row[i:j])
                if count % 2:
                    out.append(0)
                i = j
            else:
                out.extend((1, row[i]))
                i += 1
        out.extend((0, 0))
    out.extend((0, 1))
    return bytes(out)


def bmp_rle4_with_delta(width, height, indices):
    """RLE4 with a delta: each row's first quarter skipped (left index 0),
    the rest as runs of two alternating indices."""
    out = bytearray()
    for y in reversed(range(height)):
        row = indices[y * width:(y + 1) * width]
        skip = width // 4
        if skip:
            out.extend((0, 2, skip, 0))
        i = skip
        while i < width:
            count = min(8, width - i)
            a, b = row[i] & 15, row[min(i + 1, width - 1)] & 15
            out.extend((count, (a << 4) | b))
            i += count
        out.extend((0, 0))
    out.extend((0, 1))
    return bytes(out)


def pack_bits(indices, bits):
    return pack_samples(list(indices), bits)


# ---------------------------------------------------------------- PNM and JPEG

def pnm_file(magic, width, height, maxval, samples, comment=False):
    head = magic + b"\n" + (b"# made by outputs.py\n" if comment else b"") + b"%d %d\n%d\n" % (width, height, maxval)
    if maxval > 255:
        return head + b"".join(struct.pack(">H", s) for s in samples)
    return head + bytes(samples)


def jpeg_file(mode, width, height, data, **settings):
    out = io.BytesIO()
    Image.frombytes(mode, (width, height), data).save(out, "JPEG", optimize=False, **settings)
    return out.getvalue()


# ---------------------------------------------------------------- inputs

def make_inputs(samples_dir):
    inputs = {}

    # CUT images, with their PAL files or without.
    with open(os.path.join(samples_dir, "sample.cut"), "rb") as f:
        inputs["sample.cut"] = f.read()
    with open(os.path.join(samples_dir, "sample.PAL"), "rb") as f:
        inputs["sample.PAL"] = f.read()
    inputs["paint.cut"] = cut_file(320, 200, paint_indices(320, 200, 11))
    inputs["paint.PAL"] = pal_file(ramp_palette(12))
    inputs["noise.cut"] = cut_file(640, 480, noisy_indices(640, 480, 21))
    inputs["noise.PAL"] = pal_file(ramp_palette(22))
    inputs["tiny.cut"] = cut_file(1, 1, b"\x07")  # no PAL: the grey default
    inputs["odd.cut"] = cut_file(33, 17, paint_indices(33, 17, 31), odd=True, short_rows=(3, 16), trailer=b"\xde\xad")
    inputs["odd.pal"] = pal_file(ramp_palette(32), high=0x5A, filler=0xEE)  # found in lower case
    inputs["wide.cut"] = cut_file(1001, 3, noisy_indices(1001, 3, 41))
    inputs["badpal.cut"] = cut_file(17, 9, noisy_indices(17, 9, 51))
    inputs["badpal.PAL"] = b"AH" + bytes(2046)  # not a palette file: the grey default

    photo = photo_rgb(160, 120, 61)
    palette = ramp_palette(62)
    indexed = paint_indices(97, 61, 63)
    sixteen = [bytes([(i * 17) & 0xFF, (i * 71) & 0xFF, (255 - i * 13) & 0xFF]) for i in range(16)]

    # PNG: palette, grey, RGB, RGBA, 16-bit, interlaced.
    inputs["pal8.png"] = png_file(97, 61, 3, 8, rows_of(indexed, 97, 61, 1), palette=palette)
    inputs["pal4-trns.png"] = png_file(
        45, 30, 3, 4, rows_of(bytes(v % 16 for v in paint_indices(45, 30, 64)), 45, 30, 1), palette=sixteen,
        trns=bytes([0, 128]))
    inputs["grey1.png"] = png_file(19, 11, 0, 1, rows_of(bytes(v & 1 for v in noisy_indices(19, 11, 65)), 19, 11, 1))
    inputs["grey8.png"] = png_file(64, 48, 0, 8, rows_of(noisy_indices(64, 48, 66), 64, 48, 1))
    inputs["grey16.png"] = png_file(31, 20, 0, 16, [[(v * 257 + x * 3) & 0xFFFF for x, v in enumerate(r)]
                                                    for r in rows_of(noisy_indices(31, 20, 67), 31, 20, 1)])
    inputs["greyalpha.png"] = png_file(
        23, 13, 4, 8, [[s for v in r for s in (v, 255 - v)] for r in rows_of(noisy_indices(23, 13, 68), 23, 13, 1)])
    inputs["rgb-photo.png"] = png_file(160, 120, 2, 8, rows_of(photo, 160, 120, 3))
    inputs["rgb-few.png"] = png_file(50, 40, 2, 8, rows_of(few_colours_rgb(50, 40, sixteen, 69), 50, 40, 3))
    inputs["rgba.png"] = png_file(
        40, 30, 6, 8, [[s for x in range(40) for s in (*photo[(y * 160 + x) * 3:(y * 160 + x) * 3 + 3], (x * 6) & 0xFF)]
                       for y in range(30)])
    inputs["rgb16.png"] = png_file(37, 21, 2, 16, [[(s * 257) ^ (x & 0xFF) for x, s in enumerate(photo[y * 480:][:111])]
                                                   for y in range(21)])
    inputs["rgb-interlaced.png"] = png_file(61, 43, 2, 8, rows_of(photo_rgb(61, 43, 70), 61, 43, 3), interlace=True)
    inputs["pal8-interlaced.png"] = png_file(97, 61, 3, 8, rows_of(indexed, 97, 61, 1), palette=palette,
                                             interlace=True)

    # JPEG: colour (4:2:0), grey, progressive (4:4:4), CMYK.
    inputs["photo.jpg"] = jpeg_file("RGB", 160, 120, photo, quality=90, subsampling=2)
    inputs["grey.jpg"] = jpeg_file("L", 64, 48, noisy_indices(64, 48, 71), quality=85, subsampling=0)
    inputs["progressive.jpg"] = jpeg_file("RGB", 75, 50, photo_rgb(75, 50, 72), quality=75, subsampling=0,
                                          progressive=True)
    inputs["cmyk.jpg"] = jpeg_file("CMYK", 33, 21, bytes((v * 37) & 0xFF for v in photo[:33 * 21 * 4]), quality=90,
                                   subsampling=0)

    # GIF: a full palette, an interlaced 16-colour frame with a transparent
    # index, a frame smaller than its screen with its own table, two frames.
    small = paint_indices(70, 40, 73)
    inputs["pal256.gif"] = gif_file(97, 61, palette, [gif_frame(0, 0, 97, 61, indexed)])
    inputs["interlaced-trns.gif"] = gif_file(
        45, 30, sixteen, [gif_frame(0, 0, 45, 30, bytes(v % 16 for v in paint_indices(45, 30, 74)), transparent=3,
                                    interlace=True, min_size=4)])
    inputs["framed.gif"] = gif_file(90, 60, sixteen, [gif_frame(10, 7, 70, 40, small, colours=palette)],
                                    background=5)
    inputs["two-frames.gif"] = gif_file(
        40, 20, None, [gif_frame(0, 0, 40, 20, bytes(v & 3 for v in noisy_indices(40, 20, 75)), colours=sixteen[:4],
                                 min_size=2),
                       gif_frame(0, 0, 40, 20, bytes(40 * 20), colours=sixteen[:4], min_size=2)])
    inputs["noise.gif"] = gif_file(200, 150, palette, [gif_frame(0, 0, 200, 150, noisy_indices(200, 150, 76))])

    # BMP: 1, 4 and 8-bit palettes, RLE8 and RLE4, 16, 24 and 32 bits, top
    # down, OS/2.
    pal_rows = [indexed[y * 97:(y + 1) * 97] for y in range(61)]
    rgb_palette = [tuple(c) for c in palette]
    inputs["pal8.bmp"] = bmp_file(97, 61, 8, pal_rows, palette=rgb_palette)
    inputs["pal8-topdown.bmp"] = bmp_file(97, 61, 8, pal_rows, palette=rgb_palette, top_down=True)
    inputs["rle8.bmp"] = bmp_file(97, 61, 8, [bmp_rle8(97, 61, indexed)], palette=rgb_palette, compression=1)
    four = bytes(v % 16 for v in paint_indices(45, 30, 77))
    inputs["pal4.bmp"] = bmp_file(45, 30, 4, [pack_bits(four[y * 45:(y + 1) * 45], 4) for y in range(30)],
                                  palette=[tuple(c) for c in sixteen])
    inputs["rle4.bmp"] = bmp_file(45, 30, 4, [bmp_rle4_with_delta(45, 30, four)], palette=[tuple(c) for c in sixteen],
                                  compression=2)
    one = bytes(v & 1 for v in noisy_indices(21, 9, 78))
    inputs["pal1.bmp"] = bmp_file(21, 9, 1, [pack_bits(one[y * 21:(y + 1) * 21], 1) for y in range(9)],
                                  palette=[(250, 240, 10), (5, 20, 90)])
    bgr = bytes(photo[i + 2 - 2 * (i % 3)] for i in range(len(photo)))  # RGB to BGR, sample by sample
    inputs["rgb24.bmp"] = bmp_file(159, 120, 24, [bgr[y * 480:y * 480 + 159 * 3] for y in range(120)])
    inputs["rgb24-os2.bmp"] = bmp_file(33, 21, 24, [bgr[y * 480:y * 480 + 99] for y in range(21)], header=12)
    def rgb_at(x, y):
        return photo[(y * 160 + x) * 3:(y * 160 + x) * 3 + 3]

    def rgb565(x, y):
        r, g, b = rgb_at(x, y)
        return struct.pack("<H", (r >> 3) << 11 | (g >> 2) << 5 | b >> 3)

    inputs["rgb16-565.bmp"] = bmp_file(35, 20, 16, [b"".join(rgb565(x, y) for x in range(35)) for y in range(20)],
                                       compression=3, masks=(0xF800, 0x07E0, 0x001F))
    inputs["rgba32-v5.bmp"] = bmp_file(
        30, 20, 32, [b"".join(rgb_at(x, y)[::-1] + bytes([(x * 8) & 0xFF]) for x in range(30)) for y in range(20)],
        compression=3, header=124, masks=(0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000), top_down=True)

    # PNM: P5 and P6 at 8 bits, P6 at 16, P5 at 4 bits with a comment.
    inputs["grey.pgm"] = pnm_file(b"P5", 64, 48, 255, noisy_indices(64, 48, 79))
    inputs["photo.ppm"] = pnm_file(b"P6", 160, 120, 255, photo)
    inputs["photo16.ppm"] = pnm_file(b"P6", 37, 21, 65535,
                                     [(s * 257) ^ (i & 0xFF) for i, s in enumerate(photo[:37 * 21 * 3])])
    inputs["grey15.pnm"] = pnm_file(b"P5", 29, 17, 15, [v % 16 for v in noisy_indices(29, 17, 80)], comment=True)
    return inputs


# ---------------------------------------------------------------- commands

CUT_INPUTS = ["sample", "paint", "noise", "tiny", "odd", "wide", "badpal"]
PICTURES = ["pal8.png", "pal4-trns.png", "grey1.png", "grey8.png", "grey16.png", "greyalpha.png", "rgb-photo.png",
            "rgb-few.png", "rgba.png", "rgb16.png", "rgb-interlaced.png", "pal8-interlaced.png",
            "photo.jpg", "grey.jpg", "progressive.jpg", "cmyk.jpg",
            "pal256.gif", "interlaced-trns.gif", "framed.gif", "two-frames.gif", "noise.gif",
            "pal8.bmp", "pal8-topdown.bmp", "rle8.bmp", "pal4.bmp", "rle4.bmp", "pal1.bmp", "rgb24.bmp",
            "rgb24-os2.bmp", "rgb16-565.bmp", "rgba32-v5.bmp",
            "grey.pgm", "photo.ppm", "photo16.ppm", "grey15.pnm"]


def stem(name):
    return name.rsplit(".", 1)[0]


def make_commands():
    """name -> (arguments, the input fed on standard input or None). {in}
    stands for the inputs' folder; outputs are written in the command's own
    folder, its working directory."""
    commands = {}
    for name in CUT_INPUTS:
        for ext in ("png", "ppm", "gif", "bmp"):
            commands[f"cut-to-{ext}/{name}"] = (["convert", f"{{in}}/{name}.cut", f"{name}.{ext}"], None)
        commands[f"thumbnail/{name}"] = (["thumbnail", f"{{in}}/{name}.cut", f"{name}.png"], None)
    commands["thumbnail-s32/noise"] = (["thumbnail", "-s", "32", "{in}/noise.cut", "noise.png"], None)
    commands["thumbnail-s1/wide"] = (["thumbnail", "-s", "1", "{in}/wide.cut", "wide.png"], None)
    commands["thumbnail-s500/paint"] = (["thumbnail", "-s", "500", "{in}/paint.cut", "paint.png"], None)
    for level in ("0", "1", "9", "smallest", "auto"):
        for name in ("paint", "noise"):
            commands[f"png-level-{level}/{name}"] = (["convert", "--png-level", level, f"{{in}}/{name}.cut",
                                                      f"{name}.png"], None)

    for picture in PICTURES:
        commands[f"to-cut/{picture}"] = (["convert", f"{{in}}/{picture}", f"{stem(picture)}.cut"], None)
    options = {
        "colors16": ["--colors", "16"],
        "colors2": ["--colors", "2"],
        "colors200": ["--colors", "200"],
        "no-dither": ["--no-dither"],
        "colors64-no-dither": ["--colors", "64", "--no-dither"],
        "palette-vga": ["--palette", "vga"],
        "palette-vga-no-dither": ["--palette", "vga", "--no-dither"],
        "palette-pal": ["--palette", "{in}/paint.PAL"],
        "palette-png": ["--palette", "{in}/pal4-trns.png"],
        "palette-gif-no-dither": ["--palette", "{in}/pal256.gif", "--no-dither"],
    }
    for option, words in options.items():
        for picture in ("rgb-photo.png", "photo.jpg", "noise.gif", "rgb24.bmp", "photo.ppm", "pal8.png"):
            commands[f"to-cut-{option}/{picture}"] = (["convert", *words, f"{{in}}/{picture}",
                                                       f"{stem(picture)}.cut"], None)
    commands["to-cut-colors8/rgb-few.png"] = (["convert", "--colors", "8", "{in}/rgb-few.png", "rgb-few.cut"], None)
    commands["to-cut-colors16/rgb-few.png"] = (["convert", "--colors", "16", "{in}/rgb-few.png", "rgb-few.cut"], None)

    commands["batch-to-bmp"] = (["convert", "-o", "out", "--to", "bmp", "{in}/paint.cut", "{in}/odd.cut",
                                 "{in}/tiny.cut"], None)
    commands["batch-to-ppm"] = (["convert", "-o", "out", "--to", "ppm", "{in}/sample.cut", "{in}/wide.cut"], None)
    commands["batch-default"] = (["convert", "-o", "out", "{in}/sample.cut", "{in}/noise.cut", "{in}/rgb-photo.png",
                                  "{in}/grey.jpg", "{in}/rle8.bmp"], None)
    commands["batch-to-cut"] = (["convert", "-o", "out", "--to", "cut", "--colors", "32", "{in}/photo.jpg",
                                 "{in}/framed.gif", "{in}/grey15.pnm"], None)
    commands["stdout-ppm/paint"] = (["convert", "{in}/paint.cut", "-"], None)
    commands["stdout-to-gif/odd"] = (["convert", "--to", "gif", "{in}/odd.cut", "-"], None)
    commands["stdin/photo.ppm"] = (["convert", "-", "photo.cut"], "photo.ppm")
    return commands


def inputs_of(command, inputs):
    """The inputs that a command reads: those it names, a CUT image's PAL
    file beside it, and what it is fed."""
    words, stdin_input = command
    names = {w.rsplit("/", 1)[1] for w in words if w.startswith("{in}/")}
    if stdin_input is not None:
        names.add(stdin_input)
    for name in list(names):
        if name.endswith(".cut"):
            names |= {stem(name) + ".PAL", stem(name) + ".pal"}
    return names & set(inputs)


# ---------------------------------------------------------------- hashes

def png_hash(data):
    """What a PNG decodes to: its chunks but the image data, in order, and
    its pixels and palette as Pillow reads them."""
    digest = hashlib.sha256()
    position = 8
    while position + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        if kind != b"IDAT":
            digest.update(kind + struct.pack(">I", length) + data[position + 8:position + 8 + length])
        position += 12 + length
    with Image.open(io.BytesIO(data)) as image:
        image.load()
        digest.update(f"{image.mode} {image.size}".encode())
        digest.update(image.tobytes())
        digest.update(bytes(image.getpalette() or b""))
    return "pixels:" + digest.hexdigest()


def file_hash(data):
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        try:
            return png_hash(data)
        except Exception as error:  # a PNG that does not decode is a difference too
            return f"undecodable-png:{type(error).__name__}:{hashlib.sha256(data).hexdigest()}"
    return "bytes:" + hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------- running

def run_command(halocut, name, words, stdin_input, in_dir, work):
    folder = os.path.join(work, "out", name)
    os.makedirs(os.path.join(folder, "out") if "-o" in words else folder, exist_ok=True)
    arguments = [w.replace("{in}", in_dir) for w in words]
    stdin = None
    if stdin_input is not None:
        with open(os.path.join(in_dir, stdin_input), "rb") as f:
            stdin = f.read()
    result = subprocess.run([halocut, *arguments], cwd=folder, input=stdin, capture_output=True, timeout=600)
    files = {}
    if result.returncode != 0:
        files["<exit-status>"] = str(result.returncode)
    if result.stdout:
        files["<stdout>"] = file_hash(result.stdout)
    for root, _, names in os.walk(folder):
        for file_name in names:
            path = os.path.join(root, file_name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = file_hash(f.read())
    return name, files, result.stderr.decode(errors="replace")


def versions():
    return (f"Python {sys.version_info[0]}.{sys.version_info[1]}, Pillow {Image.__version__}, "
            f"zlib {zlib.ZLIB_RUNTIME_VERSION}, libjpeg-turbo {features.version('libjpeg_turbo')}")


def read_manifest(path):
    entries = {}
    made_with = "unknown versions"
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "Inputs made with " in line:
                made_with = line.split("Inputs made with ", 1)[1].strip().rstrip(".")
            if line.startswith("#") or not line.strip():
                continue
            command, file_name, digest = line.split()
            entries[(command, file_name)] = digest
    return entries, made_with


def write_manifest(path, entries):
    with open(path, "w", encoding="utf-8") as f:
        f.write("# halocut's outputs of fixed inputs: command, file, hash. Made and checked by outputs.py\n")
        f.write("# (outputs.py --update rewrites it). Inputs made with " + versions() + ".\n")
        for (command, file_name), digest in sorted(entries.items()):
            f.write(f"{command} {file_name} {digest}\n")


def main():
    parser = argparse.ArgumentParser(description="halocut's outputs against the committed manifest")
    parser.add_argument("halocut")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--manifest", default=os.path.join(here, "outputs.manifest"))
    parser.add_argument("--update", action="store_true", help="rewrite the manifest from this run")
    parser.add_argument("--keep", metavar="DIR", help="leave the inputs and outputs in DIR")
    args = parser.parse_args()
    halocut = os.path.abspath(args.halocut)

    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="halocut-outputs-")
    try:
        in_dir = os.path.join(work, "in")
        os.makedirs(in_dir, exist_ok=True)
        have = {}
        inputs = make_inputs(os.path.join(here, "..", "..", "samples"))
        for name, data in inputs.items():
            with open(os.path.join(in_dir, name), "wb") as f:
                f.write(data)
            have[("input", name)] = "bytes:" + hashlib.sha256(data).hexdigest()

        commands = make_commands()
        stderr_of = {}
        workers = min(8, os.cpu_count() or 2)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            jobs = [pool.submit(run_command, halocut, name, words, stdin_input, in_dir, work)
                    for name, (words, stdin_input) in commands.items()]
            for job in jobs:
                name, files, stderr = job.result()
                stderr_of[name] = stderr
                if not files:
                    files["<no-output>"] = "none"
                for file_name, digest in files.items():
                    have[(name, file_name)] = digest

        if args.update:
            write_manifest(args.manifest, have)
            print(f"outputs.py: wrote {len(have)} lines to {args.manifest}")
            return 0

        want, made_with = read_manifest(args.manifest)
        differences = 0
        changed_inputs = sorted(name for (command, name) in set(have) | set(want)
                                if command == "input" and have.get((command, name)) != want.get((command, name)))
        told = set()
        for key in sorted(set(have) | set(want), key=lambda k: (k[0] != "input", k)):
            if have.get(key) == want.get(key):
                continue
            differences += 1
            command, file_name = key
            cause = ""
            if command in commands and inputs_of(commands[command], inputs) & set(changed_inputs):
                cause = " (from a changed input)"
            print(f"{command} {file_name}: have {have.get(key, '(none)')}, want {want.get(key, '(none)')}{cause}")
            if (command, "<exit-status>") in have and command not in told:
                told.add(command)
                for line in stderr_of[command].splitlines():
                    print(f"    {line}")
        if changed_inputs:
            print(f"outputs.py: the inputs {', '.join(changed_inputs)} are not the manifest's: the generator or "
                  f"its libraries made different bytes (here {versions()}; the manifest's {made_with}), so the outputs "
                  f"made from them say nothing of halocut")
        if differences:
            print(f"outputs.py: {differences} of {len(want)} lines differ; if the change is meant, "
                  f"run outputs.py --update and commit the manifest")
            return 1
        print(f"outputs.py: all {len(want)} lines match ({len(commands)} commands)")
        return 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

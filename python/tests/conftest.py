"""Fixtures of the package's tests: images made in code, CUT files built
byte by byte where a test needs a particular fault, and halocut (the tool)
as the reference that the package's results are checked against."""

import os
import pathlib
import struct
import subprocess

import numpy
import pytest
from PIL import Image

import halocut

SOURCE_DIR = pathlib.Path(os.environ.get("HALO_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
SAMPLE = SOURCE_DIR / "samples" / "sample.cut"


def cut_file(width, height, rows):
    """A CUT file's bytes: the header, then each row record's packets (the
    row terminator included) after its 16-bit byte count."""
    header = struct.pack("<HHH", width, height, 0)  # width, height, reserved 0
    return header + b"".join(struct.pack("<H", len(packets)) + packets for packets in rows)


def literal_row(pixels):
    """One row as literal packets of up to 127 pixels, then the terminator."""
    out = bytearray()
    for start in range(0, len(pixels), 127):
        chunk = bytes(pixels[start:start + 127])
        out += bytes([len(chunk)]) + chunk
    return bytes(out + b"\x00")


def noise(height, width, seed=1):
    return numpy.random.default_rng(seed).integers(0, 256, (height, width), dtype=numpy.uint8)


def paint(height, width, colours=16, seed=2):
    """Flat stretches of a few colours, as drawings have."""
    rng = numpy.random.default_rng(seed)
    out = numpy.repeat(rng.integers(0, colours, (height, width // 8 + 1), dtype=numpy.uint8), 8, axis=1)
    return numpy.ascontiguousarray(out[:, :width])


def rainbow(count=256, seed=3):
    """`count` distinct colours, shuffled."""
    rng = numpy.random.default_rng(seed)
    codes = rng.choice(1 << 24, count, replace=False)
    return numpy.stack([(codes >> 16) & 255, (codes >> 8) & 255, codes & 255], axis=1).astype(numpy.uint8)


def full_palette(colours):
    padded = numpy.zeros((256, 3), numpy.uint8)
    padded[: len(colours)] = colours
    return padded


@pytest.fixture
def saved(tmp_path):
    """A CUT image written with its palette file: (path, indices, its 256 colours)."""
    indices = paint(30, 41)
    colours = full_palette(rainbow(16))
    path = tmp_path / "photo.cut"
    halocut.write(path, indices, colours)
    return path, indices, colours


@pytest.fixture(scope="session")
def halocut_tool():
    tool = os.environ.get("HALOCUT")
    if not tool or not os.access(tool, os.X_OK):
        pytest.skip("halocut (the tool) is not built: HALOCUT names it")
    return tool


@pytest.fixture(scope="session")
def reference(halocut_tool, tmp_path_factory):
    """What halocut makes of a CUT file: (indices, palette (256, 3)) of the
    PNG it converts the file to."""
    folder = tmp_path_factory.mktemp("reference")
    counter = iter(range(1 << 30))

    def convert(cut_path):
        png = folder / f"{next(counter)}.png"
        subprocess.run([halocut_tool, "convert", "-q", str(cut_path), str(png)], check=True,
                       stdout=subprocess.DEVNULL)
        with Image.open(png) as image:
            assert image.mode == "P"
            return numpy.asarray(image).copy(), full_palette(
                numpy.frombuffer(bytes(image.getpalette()), numpy.uint8).reshape(-1, 3))

    return convert

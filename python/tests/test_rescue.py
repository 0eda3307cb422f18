"""halocut.read(rescue=True): what a damaged CUT file still holds, as
halocut's own rescue recovers it, from every kind of source."""

import io
import json
import struct
import subprocess

import numpy
import pytest
from PIL import Image

import halocut
from conftest import cut_file, full_palette, literal_row, noise, paint, rainbow


def _records(data):
    """(offset, length) of each row record of a sound CUT file."""
    height = struct.unpack_from("<H", data, 2)[0]
    at, found = 6, []
    for _ in range(height):
        length = 2 + struct.unpack_from("<H", data, at)[0]
        found.append((at, length))
        at += length
    return found


def _cut_inside(data, row):
    at, length = _records(data)[row]
    return data[: at + length // 2]


def _zero_count(data, row):
    at, _ = _records(data)[row]
    return data[:at] + b"\0\0" + data[at + 2:]


def _delete_inside(data, row, count=3):
    at, length = _records(data)[row]
    middle = at + length // 2
    return data[:middle] + data[middle + count:]


def _zero_span(data, row, count=100):
    at, _ = _records(data)[row]
    return data[:at] + bytes(count) + data[at + count:]


# (name, damage of a sound file's bytes)
DAMAGES = {
    "cut inside row 20": lambda data: _cut_inside(data, 20),
    "row 10's byte count 0": lambda data: _zero_count(data, 10),
    "3 bytes deleted inside row 15": lambda data: _delete_inside(data, 15),
    "100 bytes zeroed from row 25": lambda data: _zero_span(data, 25),
}


@pytest.fixture
def sound(tmp_path):
    """A sound CUT file of a noisy picture with its palette: (path, indices, colours)."""
    indices = noise(40, 150, seed=7)
    colours = full_palette(rainbow(256))
    path = tmp_path / "sound.cut"
    halocut.write(path, indices, colours)
    return path, indices, colours


def _tool_rescue(tool, path, fill=0):
    """halocut's rescue of `path`: (its --json fields, the indices of its PNG)."""
    checked = subprocess.run([tool, "check", "--rescue", "--json", str(path)], check=True, capture_output=True)
    fields = json.loads(checked.stdout)
    fields.pop("file", None)
    png = path.with_name(path.stem + ".rescued.png")
    subprocess.run([tool, "convert", "-q", "-f", "--rescue", "--fill", str(fill), str(path), str(png)], check=True)
    with Image.open(png) as image:
        return fields, numpy.asarray(image).copy()


def _rows_of(report, key):
    return {row for first, last in report[key] for row in range(first, last + 1)}


@pytest.mark.parametrize("damage", DAMAGES)
def test_a_damaged_file_gives_what_halocuts_rescue_gives(sound, halocut_tool, damage):
    path, indices, colours = sound
    damaged = path.with_name("damaged.cut")
    damaged.write_bytes(DAMAGES[damage](path.read_bytes()))
    path.with_suffix(".PAL").rename(damaged.with_suffix(".PAL"))

    with pytest.raises(halocut.CutError):
        halocut.read(damaged)  # a plain read refuses it, as before
    image = halocut.read(damaged, rescue=True)
    fields, tool_indices = _tool_rescue(halocut_tool, damaged)
    assert image.rescue == fields
    numpy.testing.assert_array_equal(image.indices, tool_indices)
    numpy.testing.assert_array_equal(image.palette, colours)
    assert image.palette_status == "found"

    report = image.rescue
    height = indices.shape[0]
    assert (report["width"], report["height"]) == (150, height)
    assert report["rows_exact"] + report["rows_partial"] + report["rows_filled"] == height
    damaged_rows = _rows_of(report, "filled_rows") | _rows_of(report, "partial_rows")
    assert len(damaged_rows) == report["rows_partial"] + report["rows_filled"]
    # Every other row is the sound file's, at its own row.
    for row in range(height):
        if row not in damaged_rows:
            numpy.testing.assert_array_equal(image.indices[row], indices[row], err_msg=f"row {row}")


def _unnamed_stream(data):
    class Unnamed(io.RawIOBase):
        def __init__(self):
            self._data = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, buffer):
            return self._data.readinto(buffer)

    return io.BufferedReader(Unnamed())


# How a source is made of a path: each gives the same rescue.
SOURCES = {
    "path": lambda path: path,
    "open file": lambda path: open(path, "rb"),
    "bytes": lambda path: path.read_bytes(),
    "BytesIO": lambda path: io.BytesIO(path.read_bytes()),
    "stream": lambda path: _unnamed_stream(path.read_bytes()),
}


@pytest.mark.parametrize("kind", SOURCES)
def test_every_kind_of_source_is_rescued_alike(sound, kind):
    path, _, _ = sound
    damaged = path.with_name("damaged.cut")
    # Deleted bytes: the byte counts after them lead astray, so a stream read
    # only as far as they say would miss the rows that the rescue finds.
    damaged.write_bytes(DAMAGES["3 bytes deleted inside row 15"](path.read_bytes()))
    want = halocut.read(damaged, rescue=True, palette=halocut._halocut.grey())
    source = SOURCES[kind](damaged)
    got = halocut.read(source, rescue=True, palette=halocut._halocut.grey())
    if hasattr(source, "close"):
        source.close()
    numpy.testing.assert_array_equal(got.indices, want.indices)
    assert got.rescue == want.rescue
    assert got.rescue["rows_exact"] > 15


def test_a_sound_file_reads_as_without_the_rescue(sound):
    path, indices, colours = sound
    plain = halocut.read(path)
    rescued = halocut.read(path, rescue=True)
    assert plain.rescue is None
    numpy.testing.assert_array_equal(rescued.indices, indices)
    numpy.testing.assert_array_equal(rescued.palette, colours)
    assert rescued.rescue == {
        "width": 150, "height": 40, "rows_exact": 40, "rows_partial": 0, "rows_filled": 0,
        "partial_rows": [], "filled_rows": [], "skipped": [], "placement": "in order", "replaced": {},
    }


@pytest.mark.parametrize("fill", [0, 7, 255])
def test_the_fill_index_is_where_no_row_gives_a_pixel(tmp_path, fill):
    # Eight sound rows, then the file cut inside row 8: rows 9 to 11 are
    # filled, and row 8 comes back in part or filled.
    rows = [literal_row([5 + row] * 10) for row in range(9)]
    path = tmp_path / "short.cut"
    path.write_bytes(cut_file(10, 12, rows)[:-4])
    image = halocut.read(path, rescue=True, fill=fill)
    report = image.rescue
    assert _rows_of(report, "filled_rows") >= {9, 10, 11}
    for row in _rows_of(report, "filled_rows"):
        assert (image.indices[row] == fill).all(), row
    for row in range(8):
        numpy.testing.assert_array_equal(image.indices[row], [5 + row] * 10)


@pytest.mark.parametrize("fill", [-1, 256, 1.5, True, "0"])
def test_a_fill_that_is_no_index_is_refused(sound, fill):
    with pytest.raises(ValueError, match="fill is a palette index"):
        halocut.read(sound[0], rescue=True, fill=fill)


@pytest.mark.parametrize("data", [
    b"",
    b"hello world, not an image at all, and long enough to hold some rows",
    bytes(4096),
])
def test_files_with_no_cut_structure_are_refused_as_without_the_rescue(data):
    with pytest.raises(halocut.CutError) as plain:
        halocut.read(data)
    with pytest.raises(halocut.CutError) as rescued:
        halocut.read(data, rescue=True)
    assert (rescued.value.kind, str(rescued.value)) == (plain.value.kind, str(plain.value))


def test_the_pixel_limit_holds_for_the_rescue(sound):
    path, _, _ = sound
    data = DAMAGES["cut inside row 20"](path.read_bytes())
    with pytest.raises(halocut.CutError) as refused:
        halocut.read(data, rescue=True, max_pixels=150 * 40 - 1)
    assert refused.value.kind == "too_large"
    assert halocut.read(data, rescue=True, max_pixels=150 * 40).indices.shape == (40, 150)


def test_a_paint_like_image_with_runs_is_rescued_past_a_broken_row(tmp_path):
    indices = paint(30, 200)
    path = tmp_path / "paint.cut"
    halocut.write(path, indices)
    data = bytearray(path.read_bytes())
    at, _ = _records(bytes(data))[12]
    data[at + 2] = 0x7F  # row 12's first packet a literal of 127 bytes: it runs past the record
    image = halocut.read(bytes(data), rescue=True)
    assert 12 in _rows_of(image.rescue, "partial_rows") | _rows_of(image.rescue, "filled_rows")
    numpy.testing.assert_array_equal(image.indices[:12], indices[:12])
    numpy.testing.assert_array_equal(image.indices[13:], indices[13:])

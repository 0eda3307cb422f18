"""halocut.probe, read and write: numpy arrays in and out of CUT files."""

import io
import os
import pathlib
import shutil

import numpy
import pytest

import halocut
from conftest import SAMPLE, cut_file, literal_row, noise, paint, rainbow, full_palette


@pytest.mark.parametrize("height, width, make", [
    (1, 1, noise),
    (3, 700, noise),        # rows longer than one literal packet
    (300, 257, paint),
    (2, 65535, paint),      # the widest row a CUT file holds
])
def test_numpy_to_cut_to_numpy_matches_halocut(tmp_path, reference, height, width, make):
    indices = make(height, width)
    colours = rainbow(256)
    path = tmp_path / "image.cut"
    halocut.write(path, indices, colours)

    image = halocut.read(path)
    assert image.indices.shape == (height, width) and image.indices.dtype == numpy.uint8
    numpy.testing.assert_array_equal(image.indices, indices)
    numpy.testing.assert_array_equal(image.palette, colours)
    assert (image.palette_status, image.palette_file) == ("found", str(tmp_path / "image.PAL"))

    tool_indices, tool_palette = reference(path)
    numpy.testing.assert_array_equal(tool_indices, indices)
    numpy.testing.assert_array_equal(tool_palette, colours)


def test_the_sample_reads_as_halocut_converts_it(reference):
    image = halocut.read(SAMPLE)
    tool_indices, tool_palette = reference(SAMPLE)
    numpy.testing.assert_array_equal(image.indices, tool_indices)
    numpy.testing.assert_array_equal(image.palette, tool_palette)
    assert halocut.probe(str(SAMPLE)) == halocut.Info(160, 100, str(SAMPLE.with_suffix(".PAL")), "found")


def _bytes_io(path):
    return io.BytesIO(path.read_bytes())


class _Unnamed(io.RawIOBase):
    """A readable stream that is no file on disk."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._data.readinto(buffer)


# (how the source is made, whether its palette file is found)
SOURCES = {
    "str": (lambda path: str(path), True),
    "Path": (lambda path: pathlib.Path(path), True),
    "open file": (lambda path: open(path, "rb"), True),
    "bytes": (lambda path: path.read_bytes(), False),
    "bytearray": (lambda path: bytearray(path.read_bytes()), False),
    "memoryview": (lambda path: memoryview(path.read_bytes()), False),
    "BytesIO": (_bytes_io, False),
    "stream": (lambda path: io.BufferedReader(_Unnamed(path.read_bytes())), False),
}


@pytest.mark.parametrize("kind", SOURCES)
def test_every_kind_of_source_reads_the_same_indices(saved, kind):
    path, indices, colours = saved
    make, finds_palette = SOURCES[kind]
    source = make(path)
    try:
        image = halocut.read(source)
    finally:
        if hasattr(source, "close"):
            source.close()
    numpy.testing.assert_array_equal(image.indices, indices)
    if finds_palette:
        numpy.testing.assert_array_equal(image.palette, colours)
        assert image.palette_status == "found"
    else:
        numpy.testing.assert_array_equal(image.palette, halocut._halocut.grey())
        assert image.palette_status == "missing"


def test_a_stream_longer_than_its_first_look_reads_whole(tmp_path):
    indices = noise(300, 400)  # 120 kB: more than the bytes looked at first
    path = tmp_path / "large.cut"
    halocut.write(path, indices, None)
    with io.BufferedReader(_Unnamed(path.read_bytes())) as stream:
        numpy.testing.assert_array_equal(halocut.read(stream).indices, indices)
    with io.BufferedReader(_Unnamed(b"\x10\x00\x10\x00\x01\x00" + bytes(1 << 17))) as stream:
        with pytest.raises(halocut.CutError, match="reserved"):
            halocut.read(stream)


def test_an_open_file_is_read_from_where_it_stands(saved, tmp_path):
    path, indices, _ = saved
    packed = tmp_path / "packed.bin"
    packed.write_bytes(b"junk" + path.read_bytes())
    with open(packed, "rb") as file:
        file.seek(4)
        numpy.testing.assert_array_equal(halocut.read(file).indices, indices)


def test_palette_given_as_pal_bytes_or_colours(saved):
    path, indices, colours = saved
    pal = path.with_suffix(".PAL").read_bytes()
    from_pal = halocut.read(path.read_bytes(), palette=pal)
    assert from_pal.palette_status == "found"
    numpy.testing.assert_array_equal(from_pal.palette, colours)

    short = numpy.array([[1, 2, 3], [4, 5, 6]], numpy.uint8)
    given = halocut.read(path, palette=short)
    assert given.palette_status == "given"
    numpy.testing.assert_array_equal(given.palette, full_palette(short))
    numpy.testing.assert_array_equal(given.indices, indices)


def test_palette_file_found_in_lower_case_invalid_or_missing(saved):
    path, _, colours = saved
    upper = path.with_suffix(".PAL")
    lower = path.with_suffix(".pal")
    upper.rename(lower)
    assert halocut.probe(path) == halocut.Info(41, 30, str(lower), "found")
    numpy.testing.assert_array_equal(halocut.read(path).palette, colours)

    lower.write_bytes(b"not a palette")
    assert halocut.probe(path).palette_status == "invalid"
    assert halocut.read(path).palette_status == "invalid"

    lower.unlink()
    assert halocut.probe(path) == halocut.Info(41, 30, str(upper), "missing")


def test_arrays_own_their_buffers(saved):
    path, indices, _ = saved
    image = halocut.read(path)
    assert image.indices.flags.c_contiguous and image.indices.flags.writeable
    assert image.indices.base is not None and not image.indices.flags.owndata
    other = halocut.read(path)
    assert not numpy.shares_memory(image.indices, other.indices)
    image.indices[0, 0] ^= 0xFF
    numpy.testing.assert_array_equal(other.indices, indices)


@pytest.mark.parametrize("data, kind", [
    (b"", "not_cut"),
    (b"\x01\x00\x01\x00\x01\x00", "not_cut"),                               # reserved word not 0
    (cut_file(4, 2, [literal_row([1, 2, 3, 4])]), "truncated"),             # the second row is missing
    (cut_file(2, 1, [b"\x85\x05\x00"]), "bad_row"),                         # five pixels in a row of two
])
def test_not_cut_or_damaged_raises_cut_error(data, kind):
    with pytest.raises(halocut.CutError) as caught:
        halocut.read(data)
    error = caught.value
    assert isinstance(error, ValueError)
    assert error.kind == kind
    assert error.code < 0 and error.sentence and error.sentence in str(error)


def test_the_error_names_the_file(tmp_path):
    path = tmp_path / "broken.cut"
    path.write_bytes(cut_file(4, 2, [literal_row([1, 2, 3, 4])]))
    with pytest.raises(halocut.CutError, match="broken.cut: .*truncated"):
        halocut.read(path)
    with pytest.raises(halocut.CutError) as caught:
        halocut.read(tmp_path / "absent.cut")
    assert caught.value.kind == "open_failed"


def test_max_pixels_refuses_before_loading(saved):
    path, indices, _ = saved
    with pytest.raises(halocut.CutError) as caught:
        halocut.read(path, max_pixels=indices.size - 1)
    assert caught.value.kind == "too_large"
    assert halocut.read(path, max_pixels=indices.size).indices.shape == indices.shape
    assert halocut.read(path, max_pixels=None).indices.shape == indices.shape


def test_colour_pixels_are_written_with_exactly_their_colours(tmp_path, reference):
    colours = rainbow(200)
    chosen = noise(40, 50) % 200
    rgb = colours[chosen]
    path = tmp_path / "rgb.cut"
    halocut.write(path, rgb)
    image = halocut.read(path)
    numpy.testing.assert_array_equal(image.palette[image.indices], rgb)
    tool_indices, tool_palette = reference(path)
    numpy.testing.assert_array_equal(tool_palette[tool_indices], rgb)

    rgba = numpy.concatenate([rgb, numpy.full((40, 50, 1), 128, numpy.uint8)], axis=2)
    with pytest.warns(UserWarning, match="transparency"):
        halocut.write(tmp_path / "rgba.cut", rgba)
    numpy.testing.assert_array_equal(halocut.read(tmp_path / "rgba.cut").indices, image.indices)


@pytest.mark.parametrize("indices, palette, error, message", [
    (numpy.zeros((2, 2), numpy.int32), None, TypeError, "uint8"),
    (numpy.zeros(4, numpy.uint8), None, ValueError, "2-dimensional"),
    (numpy.zeros((0, 4), numpy.uint8), None, halocut.CutError, "4 x 0 holds no pixels"),
    (numpy.zeros((1, 65536), numpy.uint8), None, halocut.CutError,
     r"65536 x 1 is too large for a CUT image \(at most 65535 x 65535\)"),
    (numpy.zeros((2, 2), numpy.uint8), numpy.zeros((257, 3), numpy.uint8), ValueError, "n from 1 to 256"),
    (numpy.zeros((2, 2), numpy.uint8), numpy.full((4, 3), 300), ValueError, "0 to 255"),
    (rainbow(257)[numpy.arange(900).reshape(30, 30) % 257], None, ValueError, r"257 colours .*quantize\(256\)"),
])
def test_write_refuses_what_cut_cannot_hold_and_leaves_nothing(tmp_path, indices, palette, error, message):
    with pytest.raises(error, match=message):
        halocut.write(tmp_path / "out.cut", indices, palette)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("old_palette", [None, b"the old palette"])
def test_write_replaces_both_files_or_neither(tmp_path, saved, old_palette):
    path, indices, colours = saved
    if old_palette is not None:
        (tmp_path / "blocked.PAL").write_bytes(old_palette)
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    # The image's name taken by a folder: its rename fails after the palette
    # file has been renamed into place.
    blocked = tmp_path / "blocked.cut"
    blocked.mkdir()
    (blocked / "keep").write_bytes(b"")
    with pytest.raises(OSError):
        halocut.write(blocked, indices, colours)
    shutil.rmtree(blocked)
    assert sorted(os.listdir(tmp_path)) == sorted(before)
    for name, data in before.items():
        assert (tmp_path / name).read_bytes() == data

    halocut.write(path, noise(5, 6), None)
    numpy.testing.assert_array_equal(halocut.read(path).indices, noise(5, 6))
    numpy.testing.assert_array_equal(halocut.read(path).palette, halocut._halocut.grey())


def test_version_is_the_projects():
    assert halocut.__version__.count(".") == 2
    assert all(part.isdigit() for part in halocut.__version__.split("."))


def test_names_that_are_not_utf8_and_spaces(tmp_path):
    folder = os.fsdecode(bytes(tmp_path) + b"/caf\xe9 folder")
    os.mkdir(folder)
    path = os.path.join(folder, os.fsdecode(b"na\xefve image.cut"))
    indices, colours = paint(7, 9), rainbow(256)
    halocut.write(path, indices, colours)
    assert os.path.exists(path[:-4] + ".PAL")
    image = halocut.read(path)
    numpy.testing.assert_array_equal(image.indices, indices)
    numpy.testing.assert_array_equal(image.palette, colours)
    assert (image.palette_status, image.palette_file) == ("found", path[:-4] + ".PAL")
    with open(path, "rb") as file:
        assert halocut.read(file).palette_status == "found"
    os.unlink(path[:-4] + ".PAL")
    with open(path, "r+b") as file:
        file.truncate(30)
    with pytest.raises(halocut.CutError) as caught:
        halocut.read(path)
    assert str(caught.value).startswith(path + ": truncated")


def test_cut_error_survives_pickling():
    import pickle
    with pytest.raises(halocut.CutError) as caught:
        halocut.read(cut_file(4, 2, [literal_row([1, 2, 3, 4])]))
    again = pickle.loads(pickle.dumps(caught.value))
    assert (type(again), str(again), again.code, again.kind, again.sentence, again.row) == (
        halocut.CutError, str(caught.value), caught.value.code, caught.value.kind, caught.value.sentence,
        caught.value.row)

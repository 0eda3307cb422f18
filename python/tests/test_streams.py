"""Streams that are no file on disk (pipes, sockets, a caller's own raw
stream): read as far as the image's rows go and no further, however long
they run on, and not past a header that claims too many pixels."""

import io
import os
import threading

import numpy
import pytest
from PIL import Image

import halocut
import halocut.pillow  # noqa: F401 (registers the format)
from conftest import cut_file, literal_row, noise, paint


class _Endless(io.RawIOBase):
    """`data`, then `filler` without end: a pipe from /dev/zero with an image
    in front. Counts what was read; seekable when asked, as Pillow wants."""

    def __init__(self, data, filler=b"\0", seekable=False):
        self._data = data
        self._filler = filler
        self._seekable = seekable
        self.position = 0
        self.furthest = 0

    def readable(self):
        return True

    def seekable(self):
        return self._seekable

    def seek(self, offset, whence=io.SEEK_SET):
        if not self._seekable or whence == io.SEEK_END:
            raise io.UnsupportedOperation("no end to seek from")
        self.position = offset if whence == io.SEEK_SET else self.position + offset
        return self.position

    def tell(self):
        if not self._seekable:
            raise io.UnsupportedOperation("not seekable")
        return self.position

    def readinto(self, buffer):
        start = self.position
        known = self._data[start:start + len(buffer)]
        count = len(buffer) if self._filler else len(known)
        buffer[:len(known)] = known
        if count > len(known):
            phase = (start + len(known) - len(self._data)) % len(self._filler)
            rest = count - len(known)
            buffer[len(known):count] = (self._filler * (rest // len(self._filler) + 2))[phase:phase + rest]
        self.position += count
        self.furthest = max(self.furthest, self.position)
        return count


@pytest.fixture(params=[(30, 41, paint), (300, 400, noise)], ids=["small", "over the first look"])
def image(request, tmp_path):
    """(the CUT file's bytes, its indices): one within the first 64 KiB that
    a stream is looked at, one well past it."""
    height, width, make = request.param
    indices = make(height, width)
    path = tmp_path / "image.cut"
    halocut.write(path, indices)
    return path.read_bytes(), indices


def test_an_endless_stream_is_read_to_the_end_of_the_rows(image):
    data, indices = image
    stream = _Endless(data)
    numpy.testing.assert_array_equal(halocut.read(stream).indices, indices)
    assert stream.furthest == len(data)
    stream = _Endless(data)
    assert halocut.probe(stream)[:2] == (indices.shape[1], indices.shape[0])
    assert stream.furthest == len(data)


def test_a_pipe_is_read_to_the_end_of_the_rows_and_no_further(image):
    data, indices = image
    reading, writing = os.pipe()

    def feed():
        # The image, a mark, then zeros until the reader goes away.
        with open(writing, "wb", buffering=0) as pipe:
            try:
                pipe.write(data + b"NEXT")
                while True:
                    pipe.write(bytes(1 << 16))
            except BrokenPipeError:
                pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        with open(reading, "rb") as pipe:
            numpy.testing.assert_array_equal(halocut.read(pipe).indices, indices)
            assert pipe.read(4) == b"NEXT"  # what follows the image is left in the pipe
    finally:
        feeder.join()


def test_pillow_loads_an_endless_seekable_stream(image):
    data, indices = image
    stream = _Endless(data, seekable=True)
    with Image.open(stream) as im:
        assert (im.format, im.size) == ("CUT", (indices.shape[1], indices.shape[0]))
        im.load()
        numpy.testing.assert_array_equal(numpy.asarray(im), indices)
    assert stream.furthest == len(data)


# 65535 x 65535 (4 Gi pixels) claimed, with rows that never end.
_HUGE = cut_file(65535, 65535, [])


def test_a_huge_header_in_a_stream_is_refused_before_its_rows():
    for make in (lambda stream: stream, io.BufferedReader):
        stream = _Endless(_HUGE, filler=b"\x02\x00\x01\x07")
        with pytest.raises(halocut.CutError, match="more than the limit of 268,435,456") as caught:
            halocut.read(make(stream))
        assert caught.value.kind == "too_large"
        assert stream.furthest <= 8192  # the header, or one buffer of the reader's


def test_a_stream_is_refused_at_the_callers_own_limit():
    data = cut_file(4, 2, [literal_row([1, 2, 3, 4])] * 2)
    stream = _Endless(data)
    with pytest.raises(halocut.CutError, match="4 x 2 is 8 pixels, more than the limit of 7"):
        halocut.read(stream, max_pixels=7)
    assert stream.furthest == 6
    numpy.testing.assert_array_equal(halocut.read(_Endless(data), max_pixels=8).indices, [[1, 2, 3, 4]] * 2)
    assert halocut.probe(_Endless(_HUGE, filler=b"\x03\x00\x81\x07\x00"), max_pixels=None)[:2] == (65535, 65535)


def test_pillow_refuses_a_huge_header_in_a_stream_before_its_rows():
    stream = _Endless(_HUGE, filler=b"\x02\x00\x01\x07", seekable=True)
    with pytest.raises(Image.DecompressionBombError, match="more than the limit"):
        Image.open(stream)
    assert stream.furthest <= 16  # what Pillow reads itself to choose a format


@pytest.mark.parametrize("data", [
    cut_file(4, 2, [literal_row([1, 2, 3, 4])]),                       # the second row missing
    cut_file(4, 2, [literal_row([1, 2, 3, 4])] * 2)[:-3],              # cut short inside a row
    cut_file(4, 1, [])[:4],                                            # inside the header
    cut_file(4, 2, [literal_row([1, 2, 3, 4]), b"\x85\x05\x00"]),      # a row wider than the image
    b"\x10\x00\x10\x00\x01\x00" + bytes(1 << 17),                      # the reserved word set
], ids=["row missing", "row cut short", "header cut short", "bad row", "not CUT"])
def test_a_stream_that_ends_early_or_is_damaged_says_what_its_bytes_say(data):
    with pytest.raises(halocut.CutError) as expected:
        halocut.read(data)
    with pytest.raises(halocut.CutError) as caught:
        halocut.read(io.BufferedReader(_Endless(data, filler=b"")))
    assert (str(caught.value), caught.value.kind) == (str(expected.value), expected.value.kind)


class _NotReady(io.RawIOBase):
    """A non-blocking stream that has nothing to give yet."""

    def readable(self):
        return True

    def readinto(self, buffer):
        return None


def test_a_stream_with_no_bytes_ready_says_so():
    with pytest.raises(BlockingIOError, match="no bytes ready"):
        halocut.read(_NotReady())

"""Dr. Halo CUT images as numpy arrays, through the CUT filter module.

    import halocut
    info = halocut.probe("photo.cut")          # width, height, palette file and status
    image = halocut.read("photo.cut")          # indices (height, width), palette (256, 3)
    saved = halocut.read("broken.cut", rescue=True)   # what a damaged file still holds
    saved.rescue["rows_exact"]                 # and the report of it
    halocut.write("copy.cut", image.indices, image.palette)   # copy.cut + copy.PAL

``import halocut.pillow`` makes CUT one more format of Pillow. Errors are
:class:`CutError`, a ValueError with the filter's result code and reason.
"""

import json
import os
import typing
import warnings

import numpy

from . import _sources
from ._errors import CutError
from ._version import __version__
from . import _halocut

__all__ = ["CutError", "CutImage", "Info", "DEFAULT_MAX_PIXELS", "probe", "read", "write", "__version__"]

#: The largest image that read() takes unless told otherwise: 16384 x 16384.
DEFAULT_MAX_PIXELS = _halocut.DEFAULT_MAX_PIXELS

#: The most colours a CUT palette holds.
MAX_COLOURS = 256


class Info(typing.NamedTuple):
    """What probe() reports of a CUT file."""

    width: int
    height: int
    #: Where the companion palette is, or the name it would have ("" for bytes).
    palette_file: str
    #: "found", "invalid" (there, but not a PAL file: grey used) or "missing" (grey used).
    palette_status: str


class CutImage(typing.NamedTuple):
    """An image that read() gives."""

    #: (height, width) uint8: the palette index of each pixel, row 0 first.
    indices: numpy.ndarray
    #: (256, 3) uint8: red, green and blue of each index.
    palette: numpy.ndarray
    #: "found", "invalid", "missing" or "given" (the caller's palette=).
    palette_status: str
    #: Where the companion palette is or would be ("" for bytes).
    palette_file: str
    #: read(rescue=True): what the rescue recovered, a dict of the fields of
    #: ``halocut check --rescue --json`` ("width", "height", "rows_exact",
    #: "rows_partial", "rows_filled", "partial_rows", "filled_rows",
    #: "skipped", "placement", "replaced"). None for a plain read.
    rescue: typing.Optional[dict] = None


def probe(source, *, max_pixels=DEFAULT_MAX_PIXELS):
    """Width, height, palette file and palette status of a CUT image,
    without decoding it. `source` is a path, bytes or an open binary file
    (see read()); a stream that is no file on disk is read only as far as
    its rows go, once its header claims no more than `max_pixels` (None: no
    limit). Raises CutError for anything that is not a CUT image."""
    with _sources.opened(source, max_pixels=_limit(max_pixels)) as arguments:
        found = _halocut.probe(**arguments)
    return Info(found["width"], found["height"], found["palette_file"], found["palette_status"])


def _limit(max_pixels):
    """The extension's pixel limit (0: none) for a max_pixels argument."""
    limit = 0 if max_pixels is None else int(max_pixels)
    if limit < 0:
        raise ValueError("max_pixels is a number of pixels, or None for no limit")
    return limit


def _colours(palette):
    """A palette of at most 256 colours as the (256, 3) uint8 array the
    filter takes: missing entries are black."""
    colours = numpy.asarray(palette)
    if colours.ndim != 2 or colours.shape[1] != 3 or not 1 <= colours.shape[0] <= MAX_COLOURS:
        raise ValueError(f"a palette is an (n, 3) array of red, green and blue with n from 1 to 256, "
                         f"not of shape {colours.shape}")
    if not numpy.issubdtype(colours.dtype, numpy.integer) or colours.min() < 0 or colours.max() > 255:
        raise ValueError("palette values are integers from 0 to 255")
    padded = numpy.zeros((MAX_COLOURS, 3), numpy.uint8)
    padded[: colours.shape[0]] = colours
    return padded


def read(source, palette=None, *, max_pixels=DEFAULT_MAX_PIXELS, rescue=False, fill=0):
    """Reads a CUT image: a CutImage of its indices, palette and palette status.

    `source` is a path (str or os.PathLike), whose companion palette is
    looked for beside it (NAME.PAL, then NAME.pal); the image's bytes
    (bytes, bytearray, memoryview); or an open binary file, read from its
    current position, whose palette is found by its name when it is a file
    on disk. Bytes and other file objects have no companion: grey, unless
    `palette` gives the colours, as the PAL file's bytes or as an (n, 3)
    array of red, green and blue (n up to 256, the rest black).

    Images of more than `max_pixels` pixels are refused before anything in
    proportion to them is allocated, or read from a stream (None: no
    limit). A stream that is no file on disk is read only as far as the
    image's rows go, however long it runs on. Raises CutError.

    With `rescue`, a damaged file gives what it still holds: every intact
    row at its own row, a broken row's pixels up to its fault, and the
    index `fill` (0 to 255) wherever no row record gives a pixel; the
    image's ``rescue`` says what came back (a sound file reads as without
    it, every row exact). The limit applies to the rescued size. A stream
    is read to its end, since damaged byte counts cannot say where the
    image ends. A file with no CUT structure at all is still refused.
    """
    limit = _limit(max_pixels)
    if isinstance(fill, bool) or not isinstance(fill, int) or not 0 <= fill <= 255:
        raise ValueError(f"fill is a palette index from 0 to 255, not {fill!r}")
    with _sources.opened(source, max_pixels=limit, whole=bool(rescue)) as arguments:
        if isinstance(palette, (bytes, bytearray, memoryview)):
            arguments = _sources.read_whole(arguments)
            arguments["pal"] = palette
            colours = None
        else:
            colours = None if palette is None else _colours(palette)
        indices, colours_read, status, palette_file, _, _, report = _halocut.read(
            **arguments, colours=colours, max_pixels=limit, rescue=bool(rescue), fill=fill)
    return CutImage(indices, colours_read, status, palette_file, None if report is None else json.loads(report))


def _encode(indices, palette=None, *, name=b""):
    """A CUT image and its PAL file as bytes-like arrays, (cut, pal), from
    the arguments of write(). Raises CutError, or ValueError or TypeError for
    arrays that are not an image."""
    array = numpy.asarray(indices)
    if array.ndim == 3:
        if palette is not None:
            raise ValueError("colour pixels (height, width, 3 or 4) take no palette: their colours are the palette")
        array, colours = _index_colours(array)
    else:
        colours = _halocut.grey() if palette is None else _colours(palette)
    return _halocut.encode(array, colours, name)


def _index_colours(pixels):
    """(indices, palette) of true-colour pixels, a (height, width, 3 or 4)
    uint8 array (red, green, blue and alpha, which a CUT image cannot keep),
    with exactly their colours in the order they first appear. Raises
    ValueError when there are more than 256."""
    indices, colours, _, distinct, translucent = _halocut.index_colours(numpy.asarray(pixels))
    if indices is None:
        raise ValueError(f"the image has {distinct:,} colours and a CUT image holds at most 256: "
                         "reduce them first (with Pillow: image.quantize(256))")
    if translucent:
        _transparency_lost()
    return indices, colours


def _transparency_lost():
    warnings.warn("a CUT image has no transparency: the colours are kept, the transparency is lost",
                  stacklevel=4)


def write(path, indices, palette=None):
    """Writes a CUT image to `path` and its palette beside it (NAME.PAL),
    replacing any file of those names; a failed write leaves both as they
    were.

    `indices` is a (height, width) uint8 array of palette indices, with
    `palette` an (n, 3) array of red, green and blue (n up to 256, the rest
    black; None: grey). Or `indices` is a (height, width, 3 or 4) uint8 array
    of colours with at most 256 distinct ones, kept exactly (a ValueError
    says how many there are otherwise). Raises CutError, ValueError,
    TypeError or OSError.
    """
    target = os.fsencode(path)
    cut, pal = _encode(indices, palette, name=target)
    _halocut.write_files(target, cut, pal)

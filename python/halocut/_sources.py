"""Where a CUT image comes from: a path, bytes, or an open binary file.

The extension takes either a path, which the host library opens and whose
companion palette it finds beside the image, or bytes in memory with the
PAL's bytes when there are any. This module turns what a caller has into
one of the two, without copying where it can help it.
"""

import contextlib
import errno
import io
import os


def _file_name(fp):
    name = getattr(fp, "name", None)
    if isinstance(name, bytes):
        return os.fsdecode(name)
    return name if isinstance(name, str) else ""


def _is_same_file(fp, name):
    """True when `name` is the file that `fp` has open, not just its name
    (a member of an archive has a name too, and a file may be renamed)."""
    try:
        return os.path.samestat(os.fstat(fp.fileno()), os.stat(name))
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return False


@contextlib.contextmanager
def opened(source, *, from_start=False, max_pixels=0, over_limit=None, whole=False):
    """The extension's keyword arguments for `source` (path=, or data= and
    name=, paths and names as bytes, as the system has them), valid inside
    the block.

    A str or os.PathLike is a path; bytes, bytearray and memoryview are the
    image's bytes; an object with read() is an open binary file, read from
    its current position (from its start with `from_start`, as Pillow
    reads). A file object that is a file on disk under its own name is read
    by that name, so that its companion palette is found; a BytesIO lends
    its buffer; any other is read as far as its image's layout goes and no
    further, unless its first bytes are already not CUT, or its header
    claims more than `max_pixels` pixels (0: no limit), which raises the
    CutError, or `over_limit` (an exception type) with its words. With
    `whole` (a rescue, which cannot trust the layout of a damaged file), such
    a stream is read to its end instead.
    """
    if isinstance(source, (str, os.PathLike)):
        yield {"path": os.fsencode(source)}
        return
    if isinstance(source, (bytes, bytearray, memoryview)):
        yield {"data": source}
        return
    if not hasattr(source, "read"):
        raise TypeError(
            "a CUT image comes from a path, bytes or an open binary file, not "
            + type(source).__name__
        )
    if from_start:
        source.seek(0)
    name = _file_name(source)
    if isinstance(source, io.BytesIO):
        with source.getbuffer() as buffer, buffer[source.tell():] as view:
            yield {"data": view, "name": os.fsencode(name)}
        return
    try:
        at_start = source.tell() == 0
    except (AttributeError, OSError, io.UnsupportedOperation):
        at_start = False
    if name and at_start and _is_same_file(source, name):
        yield {"path": os.fsencode(name)}
        return
    data = _read_all(source) if whole else _read_layout(source, name, max_pixels, over_limit)
    yield {"data": data, "name": os.fsencode(name)}


# Enough for the header and the first row records of any image.
_FIRST_LOOK_BYTES = 1 << 16


def _read_layout(source, name, max_pixels, over_limit):
    """The stream's bytes up to the end of its image's last row record, or
    fewer where it ends first (the filter says what is missing). A stream
    may never end (a pipe, a socket): nothing after the image is read,
    and no row before the header has passed the pixel limit. A format
    registered with Pillow is tried first on every file: a stream whose
    first bytes already say it is not CUT is read no further."""
    from . import _halocut
    layout = _halocut.LayoutEnd()
    header = layout.needed()  # the first thing the layout needs is the header
    data = bytearray()
    while layout.find(data) is None:
        piece = _piece(source, layout.needed() - len(data))
        if not piece:
            break
        had = len(data)
        data += piece
        if max_pixels and had < header <= len(data):
            _refuse(data, name, max_pixels, "too_large", over_limit)
        if had < _FIRST_LOOK_BYTES <= len(data):
            _refuse(data, name, 0, "not_cut", None)
    return data


def _piece(source, count):
    """The next at most `count` bytes of a stream ("" at its end)."""
    piece = source.read(count)
    if piece is None:  # a non-blocking stream with nothing to give yet
        raise BlockingIOError(errno.EAGAIN, "a CUT image's stream has no bytes ready: read it from a "
                              "blocking stream, or read its bytes first")
    if not isinstance(piece, (bytes, bytearray)):
        raise TypeError("a CUT image's file must be opened in binary mode")
    return piece


def _read_all(source):
    """The stream's bytes to its end."""
    data = bytearray()
    while True:
        piece = _piece(source, _FIRST_LOOK_BYTES)
        if not piece:
            return data
        data += piece


def _refuse(data, name, max_pixels, kind, instead):
    """Raises the host library's refusal of a stream's first bytes when it
    is of `kind` (as `instead`, when given): one that the bytes still to
    come cannot mend. A refusal for want of them decides nothing."""
    from . import _halocut
    refusal = _halocut.first_refusal(data, name=os.fsencode(name), max_pixels=max_pixels)
    if refusal is not None and refusal.kind == kind:
        if instead is not None:
            raise instead(str(refusal)) from refusal
        raise refusal


def read_whole(arguments):
    """`arguments` with the image as bytes, for a caller that supplies the
    PAL's bytes itself: a path is read here."""
    if "path" not in arguments:
        return dict(arguments)
    path = arguments["path"]
    with open(path, "rb") as file:
        return {"data": file.read(), "name": path}

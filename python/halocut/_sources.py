"""Where a CUT image comes from: a path, bytes, or an open binary file.

The extension takes either a path, which the host library opens and whose
companion palette it finds beside the image, or bytes in memory with the
PAL's bytes when there are any. This module turns what a caller has into
one of the two, without copying where it can help it.
"""

import contextlib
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
def opened(source, *, from_start=False):
    """The extension's keyword arguments for `source` (path=, or data= and
    name=, paths and names as bytes, as the system has them), valid inside
    the block.

    A str or os.PathLike is a path; bytes, bytearray and memoryview are the
    image's bytes; an object with read() is an open binary file, read from
    its current position (from its start with `from_start`, as Pillow
    reads). A file object that is a file on disk under its own name is read
    by that name, so that its companion palette is found; a BytesIO lends
    its buffer; any other is read whole, unless its first bytes are already
    not CUT.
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
    # A format registered with Pillow is tried first on every file: a stream
    # whose first bytes already say it is not CUT is not read whole.
    head = source.read(_HEAD_BYTES)
    if not isinstance(head, (bytes, bytearray)):
        raise TypeError("a CUT image's file must be opened in binary mode")
    if len(head) == _HEAD_BYTES:
        _refuse_if_not_cut(head, name)
        data = head + source.read()
    else:
        data = head
    yield {"data": data, "name": os.fsencode(name)}


# Enough for the header and the first row records of any image.
_HEAD_BYTES = 1 << 16


def _refuse_if_not_cut(head, name):
    """Raises the probe's CutError when the first bytes of a file are not
    the start of a CUT image; a probe that runs out of bytes decides
    nothing."""
    from . import _halocut
    from ._errors import CutError
    try:
        _halocut.probe(data=head, name=os.fsencode(name))
    except CutError as error:
        if error.kind == "not_cut":
            raise


def read_whole(arguments):
    """`arguments` with the image as bytes, for a caller that supplies the
    PAL's bytes itself: a path is read here."""
    if "path" not in arguments:
        return dict(arguments)
    path = arguments["path"]
    with open(path, "rb") as file:
        return {"data": file.read(), "name": path}

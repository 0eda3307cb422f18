"""Dr. Halo CUT as a Pillow format: ``import halocut.pillow`` registers it.

    from PIL import Image
    import halocut.pillow
    im = Image.open("photo.cut")        # mode "P", with the colours of photo.PAL
    im.info["palette_status"]           # "found", "invalid" or "missing"
    im.save("copy.cut")                 # copy.cut + copy.PAL

Opening takes a path, a pathlib.Path, an open binary file (whose name leads
to the palette file) or a BytesIO (no name: grey, "missing"). CUT files have
no signature and a registered format is tried before Pillow's own on every
file, so opening runs the filter's probe of the whole file's framing and
gives way (SyntaxError) to the other formats for anything that is not CUT.
Nothing is decoded until load(), so that Pillow's MAX_IMAGE_PIXELS guards
against decompression bombs. Damaged and truncated files raise OSError at
load(). With ImageFile.LOAD_TRUNCATED_IMAGES they are rescued instead, as
Pillow's own formats give what they can of a truncated file: every intact
row at its own row, a broken row's pixels up to its fault, index 0 where no
row gives a pixel, and im.info["rescue"] says what came back (the fields of
``halocut check --rescue --json``). Which files open is the same either way.

Saving takes "P" and "L" images, and "RGB" and "RGBA" images of at most 256
colours (quantize(256) first otherwise). The palette file goes beside the
image; an image saved to a file object without a name takes its palette
file from the `pal` option, a binary file to write it to.
"""

import json
import os

import numpy
from PIL import Image, ImageFile, ImagePalette

import halocut
from . import _halocut, _sources
from ._errors import CutError

FORMAT = "CUT"
MIME = "image/x-halo-cut"
EXTENSIONS = [".cut"]

# Decoded rows go into Pillow's image in bands of about this many bytes: few
# enough calls into Python, and a band that stays in the processor's cache.
_BAND_BYTES = 1 << 20

# Probe failures that mean "not a CUT image": Pillow tries the next format.
# Anything else (the module missing, no memory) is an error of its own.
_NOT_CUT = {"not_cut", "truncated", "bad_row", "too_large", "open_failed", "not_regular"}


class CutImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "Dr. Halo CUT"

    # A plain attribute in Pillow 9, a read-only property from 10.1: a
    # property with a setter of its own works with both.
    @property
    def mode(self):
        return self._mode

    @mode.setter
    def mode(self, value):
        self._mode = value

    def _open(self):
        # A stream is read no further than its rows, and not past a header
        # that Pillow's bomb check would refuse.
        limit = 2 * Image.MAX_IMAGE_PIXELS if Image.MAX_IMAGE_PIXELS else 0
        try:
            with _sources.opened(self.fp, from_start=True, max_pixels=limit,
                                 over_limit=Image.DecompressionBombError) as arguments:
                found = _halocut.open_image(**arguments)
        except CutError as error:
            if error.kind in _NOT_CUT:
                raise SyntaxError(str(error)) from None
            raise
        self._size = (found["width"], found["height"])
        self.mode = "P"
        self.palette = ImagePalette.raw("RGB", found["colours"].tobytes())
        self.info["palette_file"] = found["palette_file"]
        self.info["palette_status"] = found["palette_status"]
        # The image as the probe passed it, held until the load decodes it:
        # open and load share the one probe.
        # The info goes along for the report of a rescue.
        self.tile = [("halocut", (0, 0) + self.size, 0, (found["image"], self.info))]


class CutDecoder(ImageFile.PyDecoder):
    """The whole image in one call of the filter, its rows into Pillow's
    image band by band, from the file or the bytes that _open probed."""

    _pulls_fd = True

    def decode(self, buffer):
        width, height = self.state.xsize, self.state.ysize
        image = self.im

        def sink(band, first_row, rows):
            raw = Image._getdecoder(self.mode, "raw", self.mode)
            raw.setimage(image, (0, first_row, width, first_row + rows))
            raw.decode(band)

        opened, info = self.args
        rescue = bool(ImageFile.LOAD_TRUNCATED_IMAGES)
        try:
            _, damage = _halocut.read_bands(opened, width=width, height=height, sink=sink,
                                            band_rows=max(1, _BAND_BYTES // width), keep_partial=rescue)
            if damage is not None:
                self._rescue(opened, info, sink)
        except ValueError as error:  # CutError among them
            raise OSError(str(error)) from error
        return -1, 0

    def _rescue(self, opened, info, sink):
        """The whole image again, as the rescue recovers it, over the rows
        that the plain load gave before the damage."""
        width, height = self.state.xsize, self.state.ysize
        limit = 2 * Image.MAX_IMAGE_PIXELS if Image.MAX_IMAGE_PIXELS else 0
        indices, report = _halocut.rescue_opened(opened, max_pixels=limit)
        if indices.shape != (height, width):
            raise ValueError(f"the rescue of this damaged file recovers an image of "
                             f"{indices.shape[1]} x {indices.shape[0]} pixels, not the {width} x {height} "
                             "that the file opened at")
        sink(indices.tobytes(), 0, height)
        info["rescue"] = json.loads(report)


def _indexed(im):
    """(indices, colours) of an image to save, or ValueError for a mode that
    CUT cannot hold."""
    if im.mode == "P":
        colours = numpy.frombuffer(bytes(im.getpalette("RGB") or b""), numpy.uint8).reshape(-1, 3)
        if "transparency" in im.info:
            halocut._transparency_lost()
        return numpy.asarray(im), halocut._colours(colours) if len(colours) else _halocut.grey()
    if im.mode == "L":
        return numpy.asarray(im), _halocut.grey()
    if im.mode in ("RGB", "RGBA"):
        return halocut._index_colours(numpy.asarray(im))
    raise ValueError(f'cannot write mode {im.mode} as CUT: a CUT image is "P", "L", or "RGB" of at most '
                     "256 colours (convert the image first)")


def _save(im, fp, filename):
    indices, colours = _indexed(im)
    name = os.fsencode(filename) if filename else b""
    pal_file = im.encoderinfo.get("pal")
    if not name and pal_file is None and not numpy.array_equal(colours, _halocut.grey()):
        raise ValueError("a CUT image's colours go in a palette file beside it, and this file has no name: "
                         "give save() a path, or pal=FILE to write the palette file to")
    cut, pal = _halocut.encode(indices, colours, name)
    fp.write(cut)
    if pal_file is not None:
        pal_file.write(pal)
    elif name:
        _halocut.write_files(name, None, pal)


Image.register_open(FORMAT, CutImageFile)
Image.register_decoder("halocut", CutDecoder)
Image.register_save(FORMAT, _save)
Image.register_extensions(FORMAT, EXTENSIONS)
Image.register_mime(FORMAT, MIME)

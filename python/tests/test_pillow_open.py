"""Image.open of CUT files with halocut.pillow registered, and every other
format still opening beside it."""

import io
import pathlib
import warnings

import numpy
import pytest
from PIL import Image, ImageFile, UnidentifiedImageError

import halocut
import halocut.pillow
from conftest import SAMPLE, cut_file, literal_row, noise, paint, rainbow, full_palette


def _pixels(im):
    return numpy.asarray(im)


def _colours(im):
    return numpy.frombuffer(bytes(im.getpalette("RGB")), numpy.uint8).reshape(-1, 3)


def test_the_sample_opens_as_halocut_converts_it(reference):
    with Image.open("samples/sample.cut" if pathlib.Path("samples/sample.cut").exists() else SAMPLE) as im:
        assert (im.format, im.mode, im.size) == ("CUT", "P", (160, 100))
        assert im.get_format_mimetype() == "image/x-halo-cut"
        indices, palette = reference(SAMPLE)
        numpy.testing.assert_array_equal(_pixels(im), indices)
        numpy.testing.assert_array_equal(_colours(im), palette)


# (how Image.open is given the file, whether the palette file is found)
INPUTS = {
    "str": (lambda path: str(path), True),
    "Path": (lambda path: pathlib.Path(path), True),
    "open file": (lambda path: open(path, "rb"), True),
    "BytesIO": (lambda path: io.BytesIO(path.read_bytes()), False),
}


@pytest.mark.parametrize("kind", INPUTS)
def test_every_input_of_image_open(saved, kind):
    path, indices, colours = saved
    make, finds_palette = INPUTS[kind]
    given = make(path)
    with Image.open(given) as im:
        assert (im.format, im.mode, im.size) == ("CUT", "P", (41, 30))
        assert im.info["palette_status"] == ("found" if finds_palette else "missing")
        if finds_palette:
            assert im.info["palette_file"] == str(path.with_suffix(".PAL"))
        im.load()
        numpy.testing.assert_array_equal(_pixels(im), indices)
        numpy.testing.assert_array_equal(_colours(im), colours if finds_palette else halocut._halocut.grey())
    if hasattr(given, "close"):
        given.close()


@pytest.mark.parametrize("kind", ["str", "BytesIO"])
def test_the_load_decodes_what_open_probed(saved, kind):
    """Open and load share one probe: the load reads the file that was
    opened (or the bytes that were), whatever the name or the buffer holds
    by then."""
    path, indices, _ = saved
    given = INPUTS[kind][0](path)
    other = halocut.read(path).indices[::-1].copy()
    with Image.open(given) as im:
        if kind == "str":
            replacement = path.with_name("replacement.cut")
            halocut.write(replacement, other)
            replacement.replace(path)
        else:
            given.seek(0)
            given.write(bytes(len(given.getvalue())))
        im.load()
        numpy.testing.assert_array_equal(_pixels(im), indices)


def test_palette_found_in_lower_case_or_invalid(saved):
    path, indices, colours = saved
    lower = path.with_suffix(".pal")
    path.with_suffix(".PAL").rename(lower)
    with Image.open(path) as im:
        assert (im.info["palette_file"], im.info["palette_status"]) == (str(lower), "found")
        numpy.testing.assert_array_equal(_colours(im), colours)
    lower.write_bytes(b"AH" + bytes(100))
    with Image.open(path) as im:
        assert im.info["palette_status"] == "invalid"
        numpy.testing.assert_array_equal(_colours(im), halocut._halocut.grey())
        numpy.testing.assert_array_equal(_pixels(im), indices)


def _other_formats(folder):
    """Small images of Pillow's own formats as files: (path, format)."""
    rgb = Image.fromarray(noise(12, 10, seed=5).repeat(3).reshape(12, 10, 3))
    made = []
    for format, image in [("PNG", rgb), ("GIF", rgb.quantize(16)), ("BMP", rgb), ("JPEG", rgb),
                          ("BMP", rgb.crop((0, 0, 200, 1))), ("TGA", rgb), ("PCX", rgb), ("PPM", rgb),
                          ("TIFF", rgb), ("WEBP", rgb), ("ICO", rgb.resize((32, 32)))]:
        path = folder / f"{len(made)}.{format.lower()}"
        image.save(path, format=format)
        made.append((path, format))
    return made


def test_other_formats_still_open(tmp_path):
    for path, format in _other_formats(tmp_path):
        for given in (path, io.BytesIO(path.read_bytes())):
            with Image.open(given) as im:
                assert im.format == format, path
                im.load()


class _Watched(io.RawIOBase):
    """A seekable stream that is no file on disk and no BytesIO, and
    remembers how far it was read."""

    def __init__(self, data):
        self._data = io.BytesIO(data)
        self.furthest = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        return self._data.seek(offset, whence)

    def tell(self):
        return self._data.tell()

    def readinto(self, buffer):
        count = self._data.readinto(buffer)
        self.furthest = max(self.furthest, self._data.tell())
        return count


def test_other_formats_in_streams_are_not_read_whole(tmp_path):
    # A PNG of 4 MB whose pixels Image.open does not need.
    Image.fromarray(noise(2048, 2048)).save(tmp_path / "big.png", compress_level=0)
    data = (tmp_path / "big.png").read_bytes()
    stream = _Watched(data)
    with Image.open(stream) as im:
        assert im.format == "PNG"
        assert stream.furthest < len(data) // 4


@pytest.mark.parametrize("data", [
    b"",
    b"hello world, not an image",
    bytes(4096),
    cut_file(4, 1, [b"\x00"])[:-3],                 # the header alone
    cut_file(4, 2, [b"\x00", literal_row([1])]),    # a first row that begins with an empty packet
    cut_file(3, 1, [b"\x85\x05\x00"]),              # a first row wider than the image
])
def test_not_cut_is_unidentified(tmp_path, data):
    path = tmp_path / "x.cut"
    path.write_bytes(data)
    for given in (path, io.BytesIO(data)):
        with pytest.raises(UnidentifiedImageError):
            Image.open(given)


def test_a_rescue_of_another_size_than_open_gave_fails_at_load(monkeypatch):
    # A header width that the rows after the first contradict: the rescue
    # takes the rows' width, and Pillow's image has the header's.
    data = cut_file(4, 10, [literal_row([1] * 4)] + [literal_row([2] * 8)] * 9)
    assert halocut.read(data, rescue=True).rescue["replaced"] == {"width": 4}
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(io.BytesIO(data)) as im:
        assert im.size == (4, 10)
        with pytest.raises(OSError, match="8 x 10 pixels, not the 4 x 10"):
            im.load()


@pytest.mark.parametrize("seed", range(4))
def test_the_rescue_changes_no_answer_of_open(saved, monkeypatch, seed):
    """Which files open is the same with LOAD_TRUNCATED_IMAGES: the rescue
    is a matter of load() alone."""
    path, _, _ = saved
    original = path.read_bytes()
    rng = numpy.random.default_rng(seed)
    samples = [b"", bytes(4096), b"hello world, not an image"]
    for _ in range(100):
        data = bytearray(original)
        at = int(rng.integers(0, len(data)))
        if rng.integers(0, 2):
            data[at] = int(rng.integers(0, 256))
        else:
            del data[at:]
        samples.append(bytes(data))

    def answers():
        found = []
        for data in samples:
            try:
                with Image.open(io.BytesIO(data)) as im:
                    found.append((im.format, im.size))
            except (UnidentifiedImageError, Image.DecompressionBombError) as error:
                found.append(type(error).__name__)
        return found

    plain = answers()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    assert answers() == plain
    assert ("CUT", (41, 30)) in plain and "UnidentifiedImageError" in plain


@pytest.fixture
def bomb_limit(monkeypatch):
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)


def test_bomb_limits_apply_before_decoding(tmp_path, bomb_limit):
    warned = tmp_path / "warned.cut"
    halocut.write(warned, paint(30, 40))                # 1,200 pixels: over the limit
    with pytest.warns(Image.DecompressionBombWarning):
        Image.open(warned).close()
    refused = tmp_path / "refused.cut"
    halocut.write(refused, paint(50, 50))               # 2,500 pixels: over twice the limit
    with pytest.raises(Image.DecompressionBombError):
        Image.open(refused)


def test_a_huge_header_is_refused_without_allocating(tmp_path):
    # 65535 x 65535 (4 GiB of pixels) claimed by a file of one row: the
    # bomb check sees the size before anything is decoded or allocated.
    path = tmp_path / "huge.cut"
    path.write_bytes(cut_file(65535, 65535, [literal_row([7] * 100)]))
    with pytest.raises(Image.DecompressionBombError):
        Image.open(path)


def _damaged(saved_path, indices, how):
    data = bytearray(saved_path.read_bytes())
    if how == "truncated":
        return bytes(data[: len(data) * 2 // 3])
    # A row that does not decode: row 10's terminator turned into a count.
    offset = 6
    for _ in range(10):
        offset += 2 + int.from_bytes(data[offset:offset + 2], "little")
    end = offset + 2 + int.from_bytes(data[offset:offset + 2], "little") - 1
    data[end] = 0x05
    return bytes(data)


@pytest.mark.parametrize("how", ["truncated", "bad row"])
@pytest.mark.parametrize("named", [True, False])
def test_damaged_files_raise_or_are_rescued(saved, monkeypatch, how, named):
    path, indices, colours = saved
    data = _damaged(path, indices, how)
    damaged = path.with_name("damaged.cut")
    damaged.write_bytes(data)
    path.with_suffix(".PAL").rename(damaged.with_suffix(".PAL"))
    given = (lambda: damaged) if named else (lambda: io.BytesIO(data))

    with Image.open(given()) as im:
        assert im.size == (41, 30)
        with pytest.raises(OSError, match="truncated" if how == "truncated" else "row 10 of 30"):
            im.load()
        assert "rescue" not in im.info

    # As Pillow's own formats give what they can of a truncated file: the
    # rescue's image, and its report.
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(given()) as im:
        im.load()
        pixels = _pixels(im)
        report = im.info["rescue"]
        numpy.testing.assert_array_equal(_colours(im)[:256], colours if named else halocut._halocut.grey())
    rescued = halocut.read(data, rescue=True)
    numpy.testing.assert_array_equal(pixels, rescued.indices)
    assert report == rescued.rescue
    kept = 10 if how == "bad row" else _rows_in(data, 30)
    assert 0 < kept < 30
    numpy.testing.assert_array_equal(pixels[:kept], indices[:kept])
    if how == "bad row":
        # The rows after the broken one come back too.
        numpy.testing.assert_array_equal(pixels[11:], indices[11:])
        assert report["rows_exact"] >= 29


def _rows_in(data, height):
    """The whole row records in a truncated file."""
    offset, rows = 6, 0
    while rows < height and offset + 2 <= len(data):
        end = offset + 2 + int.from_bytes(data[offset:offset + 2], "little")
        if end > len(data):
            break
        offset, rows = end, rows + 1
    return rows


def test_the_palette_and_size_are_there_before_load(saved):
    path, _, colours = saved
    with Image.open(path) as im:
        assert im.im is None or im.tile  # nothing decoded yet
        assert im.palette.mode == "RGB"
        numpy.testing.assert_array_equal(
            numpy.frombuffer(bytes(im.palette.palette), numpy.uint8).reshape(-1, 3)[:256], colours)


@pytest.mark.parametrize("keep_truncated", [False, True])
def test_mutated_files_open_or_fail_cleanly(saved, monkeypatch, keep_truncated):
    """Bytes flipped, cut off or put in at random: Image.open and load()
    either give an image of the header's size or raise Pillow's errors,
    never another exception or a crash."""
    path, _, _ = saved
    original = path.read_bytes()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", keep_truncated)
    rng = numpy.random.default_rng(11)
    outcomes = set()
    for _ in range(400):
        data = bytearray(original)
        for _ in range(rng.integers(1, 4)):
            at = int(rng.integers(0, len(data)))
            action = rng.integers(0, 3)
            if action == 0:
                data[at] = int(rng.integers(0, 256))
            elif action == 1:
                del data[at:]
            else:
                data[at:at] = rng.integers(0, 256, int(rng.integers(1, 5)), dtype=numpy.uint8).tobytes()
            if not data:
                data = bytearray(b"\x00")
        try:
            with Image.open(io.BytesIO(bytes(data))) as im:
                width, height = int.from_bytes(data[0:2], "little"), int.from_bytes(data[2:4], "little")
                if im.format == "CUT":
                    assert im.size == (width, height)
                im.load()
                outcomes.add("loaded")
        except UnidentifiedImageError:
            outcomes.add("not identified")
        except Image.DecompressionBombError:
            outcomes.add("bomb")
        except OSError as error:
            assert str(error)
            outcomes.add("damaged")
    assert {"loaded", "not identified"} <= outcomes
    assert keep_truncated or "damaged" in outcomes

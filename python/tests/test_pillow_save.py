"""Image.save as CUT with halocut.pillow registered: each mode, each kind of
target, and nothing left behind when a save fails."""

import io
import os
import pathlib

import numpy
import pytest
from PIL import Image

import halocut
import halocut.pillow
from conftest import noise, paint, rainbow, full_palette


def _grey():
    return halocut._halocut.grey()


def _p_image(indices, colours):
    im = Image.fromarray(indices, "P")
    im.putpalette(colours.tobytes(), "RGB")
    return im


def _cases():
    """(name, image, indices and colours the CUT file must hold)."""
    indices = paint(25, 37)
    colours = rainbow(256)
    short = rainbow(16, seed=9)             # getpalette() gives only these 48 values
    grey = noise(25, 37)
    rgb_colours = rainbow(100, seed=4)
    rgb_indices = noise(25, 37, seed=6) % 100
    rgb = rgb_colours[rgb_indices]
    rgba = numpy.concatenate([rgb, numpy.full((25, 37, 1), 255, numpy.uint8)], axis=2)
    return [
        ("P", _p_image(indices, colours), indices, colours),
        ("P with 16 colours", _p_image(indices, short), indices, full_palette(short)),
        ("L", Image.fromarray(grey, "L"), grey, _grey()),
        ("RGB", Image.fromarray(rgb, "RGB"), None, rgb),
        ("RGBA", Image.fromarray(rgba, "RGBA"), None, rgb),
    ]


CASES = {name: (image, indices, colours) for name, image, indices, colours in _cases()}


def _check(path, indices, colours, reference):
    """The file at `path` holds `indices` in `colours`; for colour images
    (`indices` None) `colours` is the pixels' colours."""
    for found_indices, found_palette in [(lambda i: (i.indices, i.palette))(halocut.read(path)),
                                         reference(path)]:
        if indices is None:
            numpy.testing.assert_array_equal(found_palette[found_indices], colours)
        else:
            numpy.testing.assert_array_equal(found_indices, indices)
            numpy.testing.assert_array_equal(found_palette, colours)


@pytest.mark.parametrize("mode", CASES)
def test_each_mode_round_trips_through_cut(tmp_path, reference, mode):
    image, indices, colours = CASES[mode]
    path = tmp_path / "saved.cut"
    image.save(path)
    assert sorted(os.listdir(tmp_path)) == ["saved.PAL", "saved.cut"]
    _check(path, indices, colours, reference)
    with Image.open(path) as again:
        assert (again.mode, again.size) == ("P", image.size)
        if indices is None:
            numpy.testing.assert_array_equal(numpy.asarray(again.convert("RGB")), numpy.asarray(image)[..., :3])
        else:
            numpy.testing.assert_array_equal(numpy.asarray(again), indices)


@pytest.mark.parametrize("target", ["str", "Path", "upper case", "open file"])
def test_each_kind_of_named_target(tmp_path, reference, target):
    image, indices, colours = CASES["P"]
    path = tmp_path / ("SAVED.CUT" if target == "upper case" else "saved.cut")
    if target == "open file":
        with open(path, "wb") as file:
            image.save(file, format="CUT")
    else:
        image.save(str(path) if target == "str" else pathlib.Path(path))
    assert path.with_suffix(".PAL").exists()
    _check(path, indices, colours, reference)


def test_to_bytes_io_with_the_palette_file_apart(tmp_path):
    image, indices, colours = CASES["P"]
    cut, pal = io.BytesIO(), io.BytesIO()
    image.save(cut, format="CUT", pal=pal)
    read = halocut.read(cut.getvalue(), palette=pal.getvalue())
    numpy.testing.assert_array_equal(read.indices, indices)
    numpy.testing.assert_array_equal(read.palette, colours)

    grey_image, grey, _ = CASES["L"]
    plain = io.BytesIO()
    grey_image.save(plain, format="CUT")     # grey: nothing lost without a palette file
    numpy.testing.assert_array_equal(halocut.read(plain.getvalue()).indices, grey)

    with pytest.raises(ValueError, match="pal=FILE"):
        image.save(io.BytesIO(), format="CUT")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("image, message", [
    (Image.fromarray(rainbow(257)[numpy.arange(600).reshape(20, 30) % 257], "RGB"),
     r"257 colours .*quantize\(256\)"),
    (Image.new("CMYK", (4, 4)), "cannot write mode CMYK"),
    (Image.new("I;16", (4, 4)), "cannot write mode I;16"),
    (Image.new("L", (65536, 1)), "65536 x 1 is too large for a CUT image"),
])
def test_refused_saves_leave_nothing_behind(tmp_path, image, message):
    with pytest.raises(ValueError, match=message):
        image.save(tmp_path / "refused.cut")
    assert os.listdir(tmp_path) == []


def test_a_failed_palette_file_takes_the_image_with_it(tmp_path):
    image, _, _ = CASES["P"]
    # The palette's name taken by a folder: the image is written, its
    # palette file cannot be, and Pillow removes the image it created.
    (tmp_path / "x.PAL").mkdir()
    with pytest.raises(OSError):
        image.save(tmp_path / "x.cut")
    assert os.listdir(tmp_path) == ["x.PAL"]
    assert os.listdir(tmp_path / "x.PAL") == []


def test_registered_names():
    assert Image.registered_extensions()[".cut"] == "CUT"
    assert Image.MIME["CUT"] == "image/x-halo-cut"
    assert "CUT" in Image.SAVE and "CUT" in Image.OPEN


def test_quantized_photograph_saves(tmp_path, reference):
    rng = numpy.random.default_rng(8)
    photo = Image.fromarray(rng.integers(0, 256, (40, 60, 3), dtype=numpy.uint8), "RGB")
    with pytest.raises(ValueError, match="quantize"):
        photo.save(tmp_path / "photo.cut")
    quantized = photo.quantize(256)
    quantized.save(tmp_path / "photo.cut")
    _check(tmp_path / "photo.cut", numpy.asarray(quantized),
           full_palette(numpy.frombuffer(bytes(quantized.getpalette()), numpy.uint8).reshape(-1, 3)), reference)

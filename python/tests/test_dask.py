"""The Dask recipe (examples/dask_convert.py): a folder of CUT files
converted on a LocalCluster of two worker processes on 127.0.0.1, each
result checked against halocut's conversion of the same file."""

import os
import pathlib
import sys

import numpy
import pytest
from PIL import Image

import halocut
from conftest import noise, paint, rainbow

distributed = pytest.importorskip("distributed")

EXAMPLES = pathlib.Path(__file__).parents[1] / "examples"


@pytest.fixture
def recipe(monkeypatch):
    # The workers import the recipe's module to run its tasks.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(EXAMPLES), os.environ.get("PYTHONPATH", "")]))
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import dask_convert
    return dask_convert


def test_a_folder_converted_on_two_worker_processes(tmp_path, recipe, reference):
    archive = tmp_path / "archive"
    archive.mkdir()
    for n in range(6):
        indices = (noise if n % 2 else paint)(40 + n, 50 + 3 * n, seed=n)
        halocut.write(archive / (f"image{n}.cut" if n % 3 else f"IMAGE{n}.CUT"), indices, rainbow(256, seed=n))
    (archive / "notes.txt").write_text("not an image")

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, timeout=120) as cluster, \
            distributed.Client(cluster, timeout=120) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        pngs = recipe.convert_folder(client, archive, tmp_path / "png", timeout=300)
        workers = set(client.run(os.getpid).values())

    assert len(workers) == 2 and os.getpid() not in workers
    assert sorted(pathlib.Path(p).name.lower() for p in pngs) == [f"image{n}.png" for n in range(6)]
    for png in pngs:
        cut = next(p for p in archive.glob(pathlib.Path(png).stem + ".*") if p.suffix.lower() == ".cut")
        indices, palette = reference(cut)
        with Image.open(png) as image:
            assert image.mode == "P"
            numpy.testing.assert_array_equal(numpy.asarray(image), indices)
            colours = numpy.frombuffer(bytes(image.getpalette()), numpy.uint8).reshape(-1, 3)
            numpy.testing.assert_array_equal(colours, palette[: len(colours)])

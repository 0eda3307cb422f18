"""Eight threads opening, loading and saving CUT files at once, through
Pillow and through the arrays: the filter works with the GIL released, so
the threads really run together."""

import concurrent.futures
import threading
import time

import numpy
from PIL import Image

import halocut
import halocut.pillow
from conftest import noise, paint, rainbow

THREADS = 8
ROUNDS = 6


def test_eight_threads_open_and_save_at_once(tmp_path):
    images = [(paint(300, 250 + 17 * n, seed=n) if n % 2 else noise(300, 250 + 17 * n, seed=n), rainbow(256, seed=n))
              for n in range(THREADS)]
    for n, (indices, colours) in enumerate(images):
        halocut.write(tmp_path / f"in{n}.cut", indices, colours)
    start = threading.Barrier(THREADS)

    def work(n):
        indices, colours = images[n]
        start.wait()
        for round_ in range(ROUNDS):
            with Image.open(tmp_path / f"in{n}.cut") as im:
                im.load()
                numpy.testing.assert_array_equal(numpy.asarray(im), indices)
                out = tmp_path / f"out{n}-{round_}.cut"
                im.save(out)
            read = halocut.read(out)
            numpy.testing.assert_array_equal(read.indices, indices)
            numpy.testing.assert_array_equal(read.palette, colours)
            halocut.write(out, read.indices[::-1].copy(), read.palette)
            numpy.testing.assert_array_equal(halocut.read(out).indices, indices[::-1])
        return n

    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        assert sorted(pool.map(work, range(THREADS))) == list(range(THREADS))


def test_other_threads_run_while_the_filter_reads(tmp_path):
    """While one thread is inside the filter, another runs Python: in the
    middle half of a read (or probe) of a 16-megapixel image the main thread
    keeps ticking. Were the GIL held there, it could not tick at all."""
    path = tmp_path / "large.cut"
    halocut.write(path, noise(4096, 4096, seed=9), None)

    def ticks_inside(call):
        span = {}

        def work():
            span["start"] = time.perf_counter()
            call()
            span["end"] = time.perf_counter()

        worker = threading.Thread(target=work)
        ticks = []
        worker.start()
        while worker.is_alive():
            ticks.append(time.perf_counter())
        worker.join()
        quarter = (span["end"] - span["start"]) / 4
        return sum(span["start"] + quarter < tick < span["end"] - quarter for tick in ticks)

    for call in (lambda: halocut.read(path), lambda: halocut.probe(path)):
        # A busy machine may leave the main thread unscheduled once; never
        # five times over.
        assert any(ticks_inside(call) > 0 for _ in range(5))

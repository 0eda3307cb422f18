#!/usr/bin/python3
"""The Python package beside what bounds it, on the same CUT files:
Image.open(p).load() and halocut.read(p) against fltLoad, the host
library's load() and loadImage() from C++ (file_bench), and against
GraphicsMagick decoding the file (gm convert FILE.cut gray:/dev/null).

Every figure is CPU time, the fastest of the runs (the other tenants of a
shared machine only ever add time), with the median beside it; the load
average is printed with the table.

Usage: /usr/bin/python3 bench/python_bench.py BUILD_DIR [SIDE] [KIND...]
  BUILD_DIR  a Release build with -DHALO_BUILD_BENCH=ON (file_bench, the package)
  SIDE       the images' width and height (default 8192)
  KIND       noise, paint or runs (default all three)
Environment: HALO_BENCH_RUNS (default 7): runs of each measurement.
"""

import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy

RUNS = int(os.environ.get("HALO_BENCH_RUNS", "7"))


def image(kind, side):
    rng = numpy.random.default_rng(8)
    if kind == "noise":
        return rng.integers(0, 256, (side, side), dtype=numpy.uint8)
    if kind == "runs":
        lengths = rng.integers(100, 1000, side * side // 100)
        values = rng.integers(0, 256, len(lengths), dtype=numpy.uint8)
        return numpy.repeat(values, lengths)[: side * side].reshape(side, side)
    # Paint-like: flat stretches of 2 to 40 pixels in 16 colours, with bits
    # of detail between them.
    lengths = rng.integers(1, 41, side * side // 8)
    values = rng.integers(0, 16, len(lengths), dtype=numpy.uint8) * 16
    row = numpy.repeat(values, lengths)[: side * side]
    detail = rng.random(row.size) < 0.05
    row[detail] = rng.integers(0, 256, int(detail.sum()), dtype=numpy.uint8)
    return row.reshape(side, side)


def cpu_times(call):
    """CPU seconds of each of RUNS calls of `call`, in this process."""
    times = []
    for _ in range(RUNS):
        start = time.process_time()
        call()
        times.append(time.process_time() - start)
    return times


def child_cpu_times(command):
    """CPU seconds (user and system, all threads) of each of RUNS runs of `command`."""
    times = []
    for _ in range(RUNS):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        times.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return times


def file_bench(build, paths):
    """(fastest, median) CPU ms of fltLoad, load and loadImage for each path."""
    out = subprocess.run([os.path.join(build, "bin", "file_bench"), *paths, f"--benchmark_repetitions={RUNS}",
                          "--benchmark_min_time=0.05", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type") == "aggregate":
            continue
        figures.setdefault(run["run_name"], []).append(run["cpu_time"] / 1e3)  # ms -> s
    return figures


def describe(times):
    return min(times) * 1e3, statistics.median(times) * 1e3


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    side = int(sys.argv[2]) if len(sys.argv) > 2 else 8192
    kinds = sys.argv[3:] or ["noise", "paint", "runs"]
    sys.path.insert(0, os.path.join(build, "python"))
    import halocut
    import halocut.pillow
    from PIL import Image

    Image.MAX_IMAGE_PIXELS = None  # the benchmark's images are large by intent
    gm = shutil.which("gm")
    work = tempfile.mkdtemp(prefix="halocut-pybench.")
    try:
        paths = {}
        for kind in kinds:
            paths[kind] = os.path.join(work, f"{kind}.cut")
            halocut.write(paths[kind], image(kind, side), None)
        native = file_bench(build, list(paths.values()))
        rows = []
        for kind, path in paths.items():
            row = {"kind": kind, "MB": os.path.getsize(path) / 1e6}
            for name in ("fltLoad", "fltLoadKept", "fltLoadKeptHuge", "load", "loadImage"):
                row[name] = describe(native[name + "/" + path])
            row["read"] = describe(cpu_times(lambda: halocut.read(path, max_pixels=None)))
            row["open"] = describe(cpu_times(lambda: Image.open(path)))
            row["pillow"] = describe(cpu_times(lambda: Image.open(path).load()))
            # What any decoder's image costs Pillow: a fresh image of the
            # size, allocated by Pillow, the indices copied into it.
            indices = halocut.read(path, max_pixels=None).indices.tobytes()
            row["frombytes"] = describe(cpu_times(lambda: Image.frombytes("P", (side, side), indices)))
            del indices
            # Pillow's arena keeping freed blocks for the next image: its
            # memory is then not faulted in afresh each time.
            Image.core.set_blocks_max(64)
            row["kept"] = describe(cpu_times(lambda: Image.open(path).load()))
            Image.core.set_blocks_max(0)
            row["gm"] = describe(child_cpu_times([gm, "convert", path, "gray:/dev/null"])) if gm else None
            rows.append(row)

        def cell(figure):
            return f"{figure[0]:.1f} ({figure[1]:.1f})"

        def ratio(a, b):
            return f"{row[a][0] / row[b][0]:.2f}"

        print(f"{side} x {side}, CPU ms, the fastest of {RUNS} (median in brackets); "
              f"load average {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
        print()
        print("| kind | file MB | fltLoad, rows dropped | fltLoad into an image | the same, huge pages | load() "
              "| loadImage() | halocut.read | read / fltLoad into an image | read / the same, huge pages "
              "| read / fltLoad, rows dropped |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for row in rows:
            print(f"| {row['kind']} | {row['MB']:.1f} | " + " | ".join(
                [cell(row[name]) for name in ("fltLoad", "fltLoadKept", "fltLoadKeptHuge", "load", "loadImage", "read")]
                + [ratio("read", "fltLoadKept"), ratio("read", "fltLoadKeptHuge"), ratio("read", "fltLoad")]) + " |")
        print()
        print("| kind | Image.open() | Image.open().load() | Pillow / fltLoad into an image "
              "| Pillow / the same, huge pages | Pillow / fltLoad, rows dropped | Image.frombytes() | load(), Pillow's blocks kept | gm | gm / Pillow |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for row in rows:
            cells = [row["kind"], cell(row["open"]), cell(row["pillow"]), ratio("pillow", "fltLoadKept"),
                     ratio("pillow", "fltLoadKeptHuge"), ratio("pillow", "fltLoad"), cell(row["frombytes"]), cell(row["kept"])]
            if row["gm"]:
                cells += [f"{row['gm'][0]:.0f} ({row['gm'][1]:.0f})", f"{row['gm'][0] / row['pillow'][0]:.1f}"]
            else:
                cells += ["no gm", ""]
            print("| " + " | ".join(cells) + " |")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The quality of colour reduction: halocut's against GraphicsMagick's
(gm convert -colors N) and pngquant's, on the same photographs, each
reduced to 256 and to 16 colours with the tools' default dithering. For
each result: PSNR over the red, green and blue samples, the mean and 95th
percentile of the CIE 1976 colour difference (CIELAB, D65) per pixel, and
the median CPU and wall time of the reducing process (halocut's includes
writing the CUT and PAL files; the others' the PNG).

The photographs are made here: GraphicsMagick's built-in rose (a
photograph) enlarged, and ImageMagick's plasma fractal with a fixed seed
(smooth, photograph-like colour fields), a sky-like gradient (where bands
show) and GraphicsMagick's logo softened (anti-aliased edges).

Usage: bench/quality.py --halocut PATH [--label NAME --halocut PATH ...]
                        [--runs N] [--quick] [--json FILE]
Prints a Markdown table. Needs gm, pngquant and ImageMagick's
convert-im6.q16 from Debian, and Debian's python3-numpy.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy

IM_CONVERT = "/usr/bin/convert-im6.q16"

# name, (program, arguments...) writing PNG to the last argument
PHOTOGRAPHS = [
    ("rose 560x368", ["gm", "convert", "rose:", "-filter", "Lanczos", "-resize", "800%"]),
    ("plasma 640x480", [IM_CONVERT, "-seed", "16", "-size", "640x480", "plasma:fractal", "-blur", "0x1"]),
    ("sky 640x480", [IM_CONVERT, "-seed", "3", "-size", "640x480", "gradient:#1b3a6b-#f4c27a",
                     "-attenuate", "0.3", "+noise", "Gaussian"]),
    ("logo 654x418", ["gm", "convert", "logo:", "-blur", "0x3"]),
]
QUICK = 1  # photographs in a --quick run
# libimagequant's OpenMP threads wait for work asleep, not spinning: on a
# busy machine spinning counts seconds of CPU time that do no work.
ENVIRONMENT = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")


def run(command):
    """Runs one whole process: its wall time and CPU time (user + system,
    from the kernel's accounting of the finished child), in seconds. CPU
    time counts the work of every thread, whatever else the machine runs."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENVIRONMENT)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        sys.exit("quality.py: %s failed: %s" % (" ".join(command), result.stderr.decode(errors="replace")))
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        sys.exit("quality.py: %s is not an 8-bit binary PPM" % path)
    width, height = int(fields[1]), int(fields[2])
    pixels = numpy.frombuffer(data, numpy.uint8, width * height * 3, at + 1)
    return pixels.reshape(height, width, 3)


def to_lab(rgb):
    c = rgb.astype(numpy.float64) / 255.0
    linear = numpy.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    m = numpy.array([[0.4124564, 0.3575761, 0.1804375],
                     [0.2126729, 0.7151522, 0.0721750],
                     [0.0193339, 0.1191920, 0.9503041]])
    xyz = linear @ m.T / numpy.array([0.95047, 1.0, 1.08883])
    d = 6.0 / 29.0
    f = numpy.where(xyz > d ** 3, numpy.cbrt(xyz), xyz / (3 * d * d) + 4.0 / 29.0)
    return numpy.stack([116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]), 200 * (f[..., 1] - f[..., 2])], -1)


def errors(original, reduced):
    difference = original.astype(numpy.float64) - reduced.astype(numpy.float64)
    mse = float(numpy.mean(difference ** 2))
    psnr = float("inf") if mse == 0 else 10 * numpy.log10(255.0 ** 2 / mse)
    delta = numpy.sqrt(numpy.sum((to_lab(original) - to_lab(reduced)) ** 2, -1))
    return psnr, float(numpy.mean(delta)), float(numpy.percentile(delta, 95))


def colours_of(pixels):
    packed = (pixels[..., 0].astype(numpy.uint32) << 16) | (pixels[..., 1].astype(numpy.uint32) << 8) | pixels[..., 2]
    return len(numpy.unique(packed))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--halocut", action="append", required=True, help="a halocut to measure (repeatable)")
    parser.add_argument("--label", action="append", default=[], help="the name of each --halocut in the table")
    parser.add_argument("--runs", type=int, default=5, help="runs of each reduction; the median time is given")
    parser.add_argument("--quick", action="store_true", help="one photograph, one run: that the script works")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    labels = args.label + ["halocut"] * (len(args.halocut) - len(args.label))
    runs = 1 if args.quick else args.runs
    photographs = PHOTOGRAPHS[:QUICK] if args.quick else PHOTOGRAPHS
    rows = []
    with tempfile.TemporaryDirectory(prefix="halocut-quality.") as work:
        for name, recipe in photographs:
            source = os.path.join(work, "photo.png")
            run(recipe + ["-depth", "8", source])
            run(["gm", "convert", source, os.path.join(work, "photo.ppm")])
            original = read_ppm(os.path.join(work, "photo.ppm"))
            for count in (256, 16):
                tools = []
                for label, halocut in zip(labels, args.halocut):
                    cut = os.path.join(work, "out.cut")
                    tools.append((label, [halocut, "convert", "-f", "-q", source, cut, "--colors", str(count)],
                                  [halocut, "convert", "-f", cut, os.path.join(work, "out.ppm")]))
                quant = os.path.join(work, "pngquant.png")
                tools.append(("pngquant", ["pngquant", "--force", "--output", quant, str(count), source],
                              ["gm", "convert", quant, os.path.join(work, "out.ppm")]))
                magick = os.path.join(work, "gm.png")
                tools.append(("gm convert -colors", ["gm", "convert", source, "-colors", str(count), magick],
                              ["gm", "convert", magick, os.path.join(work, "out.ppm")]))
                for tool, reduce, to_ppm in tools:
                    times = [run(reduce) for _ in range(runs)]
                    run(to_ppm)
                    reduced = read_ppm(os.path.join(work, "out.ppm"))
                    if reduced.shape != original.shape or colours_of(reduced) > count:
                        sys.exit("quality.py: %s gave a wrong image for %s" % (tool, name))
                    psnr, mean, p95 = errors(original, reduced)
                    rows.append({"image": name, "colours": count, "tool": tool, "psnr": psnr,
                                 "delta_e": mean, "delta_e95": p95, "wall_ms": statistics.median(t[0] for t in times) * 1000,
                                 "cpu_ms": statistics.median(t[1] for t in times) * 1000,
                                 "source_colours": colours_of(original)})
    print("| image (colours) | N | tool | PSNR dB | mean ΔE | 95% ΔE | CPU ms | wall ms |")
    print("|---|---:|---|---:|---:|---:|---:|---:|")
    for row in rows:
        print("| %s (%d) | %d | %s | %.2f | %.2f | %.2f | %.0f | %.0f |" % (
            row["image"], row["source_colours"], row["colours"], row["tool"], row["psnr"], row["delta_e"],
            row["delta_e95"], row["cpu_ms"], row["wall_ms"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()

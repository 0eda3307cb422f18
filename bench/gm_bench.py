#!/usr/bin/python3
"""halocut against GraphicsMagick (gm), whole processes on the same files:
CUT to PNG and to PPM, many small files, the scaling of the pool with -j,
the cost per pixel against the image's size, and PNG to CUT against an
earlier build of halocut. Each figure is the median of several runs: CPU
time (user + system, from the kernel's accounting of the finished process),
wall time and peak resident memory, and the output's size. Writes JSON for
bench/gm_report.py, which prints the tables and draws the plots.

Usage: bench/gm_bench.py --halocut PATH [--baseline PATH] [--quick] [--pin CPU] [--out FILE]
Needs gm (graphicsmagick), ImageMagick's convert-im6.q16 (for the
photo-like images) and /usr/bin/time, all from Debian.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

IM_CONVERT = "/usr/bin/convert-im6.q16"


def run(command, cwd=None, stdout=None):
    """Runs one whole process; its wall time, CPU time and peak memory.
    /usr/bin/time starts it: a process forked from this one would count
    Python's own memory as its peak."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name, *command], cwd=cwd,
                                   stdout=stdout if stdout is not None else subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        error = process.stderr.read().decode(errors="replace")
        # The kernel's accounting of time's process includes the command's,
        # in microseconds (time itself prints hundredths).
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
        process.stderr.close()
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            sys.exit(f"failed ({process.returncode}): {' '.join(command)}\n{error}")
        peak = report.read().split()[-1]
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss_kib": int(peak)}


def task(command, before=None, cwd=None, output=None, pipe=False):
    """A command to measure: `before` runs ahead of each run, outside the
    timing (it removes the outputs, so that each run writes new files);
    `output` is a file or folder whose size is reported; `pipe`: standard
    output goes to a pipe that cat drains."""
    return {"command": command, "before": before, "cwd": cwd, "output": output, "pipe": pipe}


def run_once(s):
    if s["before"]:
        s["before"]()
    if not s["pipe"]:
        return run(s["command"], cwd=s["cwd"])
    sink = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    sample = run(s["command"], cwd=s["cwd"], stdout=sink.stdin)
    sink.stdin.close()
    sink.wait()
    return sample


def measure(runs, *tasks):
    """The medians of `runs` runs of each command, the commands taking turns
    so that a change in the machine's load falls on all of them alike."""
    samples = [[] for _ in tasks]
    for _ in range(runs):
        for i, s in enumerate(tasks):
            samples[i].append(run_once(s))
    results = []
    for s, taken in zip(tasks, samples):
        result = {key: statistics.median(t[key] for t in taken) for key in taken[0]}
        # On a shared machine the fastest run is the one least held up by others.
        result["fastest_wall"] = min(t["wall"] for t in taken)
        result["runs"] = runs
        output = s["output"]
        if output and os.path.isdir(output):
            # A folder's PNG outputs: gm mogrify writes beside its inputs.
            result["bytes"] = sum(os.path.getsize(os.path.join(output, n)) for n in os.listdir(output)
                                  if n.endswith(".png"))
        elif output and os.path.exists(output):
            result["bytes"] = os.path.getsize(output)
        results.append(result)
    return results


def measured(runs, command, before=None, cwd=None, output=None, pipe=False):
    return measure(runs, task(command, before, cwd, output, pipe))[0]


def remove(*paths):
    def clear():
        for path in paths:
            if os.path.isdir(path):
                for name in os.listdir(path):
                    os.remove(os.path.join(path, name))
            elif os.path.exists(path):
                os.remove(path)
    return clear


def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))


def grey_png(path, width, height, kind, seed):
    """A greyscale PNG: noise, or paint-like rows (flat stretches in 16
    shades, pairs, and a little detail), 64 distinct rows cycled."""
    rng = random.Random(seed)

    def paint_row():
        row = bytearray()
        while len(row) < width:
            choice = rng.randrange(4)
            if choice == 0:
                row += bytes(rng.randrange(256) for _ in range(1 + rng.randrange(3)))
            else:
                row += bytes([rng.randrange(16) * 16]) * (2 if choice == 1 else 3 + rng.randrange(40))
        return bytes(row[:width])

    pool = [b"\0" + (rng.randbytes(width) if kind == "noise" else paint_row()) for _ in range(64)]
    packer = zlib.compressobj(1)
    data = b"".join(packer.compress(pool[y % 64]) for y in range(height)) + packer.flush()
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        out.write(chunk(b"IDAT", data) + chunk(b"IEND", b""))


def photo_png(path, width, height, seed):
    """A photo-like picture in 256 dithered colours: a fractal plasma,
    softened, reduced by ImageMagick."""
    subprocess.run([IM_CONVERT, "-seed", str(seed), "-size", f"{width}x{height}", "plasma:fractal", "-blur",
                    "0x1", "-colors", "256", "-type", "Palette", "PNG8:" + path], check=True)


def make_cut(halocut, png, cut):
    subprocess.run([halocut, "convert", "-q", "-f", png, cut], check=True)


def make_images(halocut, side, small_count, quick=False):
    """In the current folder, as CUT files made by `halocut`: noise.cut and
    paint.cut of side x side, photo.cut of 1419 x 1001, and small-paint/ and
    small-photo/, each `small_count` files of 640 x 480."""
    for kind in ("noise", "paint"):
        grey_png(f"{kind}.png", side, side, kind, 1)
        make_cut(halocut, f"{kind}.png", f"{kind}.cut")
    photo_png("photo.png", 1419, 1001, 7)
    make_cut(halocut, "photo.png", "photo.cut")
    for kind in ("paint", "photo"):
        os.mkdir(f"small-{kind}")
        # Photo-like pictures take ImageMagick a second each: a few, copied.
        distinct = small_count if kind == "paint" else 2 if quick else 10
        for i in range(small_count):
            stem = f"small-{kind}/f{i:03}"
            if i >= distinct:
                for extension in (".cut", ".PAL"):
                    shutil.copy(f"small-{kind}/f{i % distinct:03}{extension}", stem + extension)
                continue
            if kind == "paint":
                grey_png(stem + ".png", 640, 480, kind, 100 + i)
            else:
                photo_png(stem + ".png", 640, 480, 100 + i)
            make_cut(halocut, stem + ".png", stem + ".cut")
            os.remove(stem + ".png")


def fixed_costs(halocut, runs, count):
    """What a file costs beside its pixels: the process, the module, the
    palette lookup, the folder's work, the sync; on 16 x 16 images, whose
    pixels cost nothing. And the system calls per file, counted by strace."""
    os.mkdir("tiny")
    os.mkdir("tiny-out")
    grey_png("tiny.png", 16, 16, "paint", 3)
    make_cut(halocut, "tiny.png", "tiny/t000.cut")
    for i in range(1, count):
        for extension in (".cut", ".PAL"):
            shutil.copy(f"tiny/t000{extension}", f"tiny/t{i:03}{extension}")
    cuts = sorted(f"tiny/{n}" for n in os.listdir("tiny") if n.endswith(".cut"))
    many = max(runs, 20)
    costs = {
        "process": measured(many, [halocut, "--version"]),
        "info": measured(many, [halocut, "info", "tiny/t000.cut"]),
        "one": measured(many, [halocut, "convert", "-q", "tiny/t000.cut", "tiny-out/t.png"], remove("tiny-out")),
        "gm_one": measured(many, ["gm", "convert", "tiny/t000.cut", "tiny-out/t.png"], remove("tiny-out")),
        "batch": measured(runs, [halocut, "convert", "-q", "-j", "1", *cuts, "-o", "tiny-out"], remove("tiny-out")),
        "batch_sync": measured(runs, [halocut, "convert", "-q", "-j", "1", "--sync", *cuts, "-o", "tiny-out"],
                               remove("tiny-out")),
        "gm_batch": measured(runs, ["gm", "mogrify", "-format", "png", *[c[5:] for c in cuts]],
                             remove(*[c[:-4] + ".png" for c in cuts]), cwd="tiny"),
        "files": count,
    }
    remove("tiny-out")()
    if shutil.which("strace"):
        trace = subprocess.run(["strace", "-f", "-c", "-o", "strace.txt", halocut, "convert", "-q", "-j", "1", *cuts,
                                "-o", "tiny-out"], capture_output=True)
        calls = {}
        if trace.returncode == 0:
            for line in open("strace.txt"):
                fields = line.split()
                if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                    calls[fields[-1]] = int(fields[3]) / count
        costs["calls_per_file"] = calls
    return costs


def write_result(result, out):
    """The JSON of a run, to the file `out` or, for "-", standard output."""
    text = json.dumps(result, indent=1)
    if out == "-":
        print(text)
    else:
        with open(out, "w") as f:
            f.write(text + "\n")


def machine():
    info = {"cores": len(os.sched_getaffinity(0)), "load": os.getloadavg()}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    gm = subprocess.run(["gm", "version"], capture_output=True, text=True).stdout.splitlines()
    info["gm"] = gm[0] if gm else "?"
    return info


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--halocut", required=True)
    parser.add_argument("--baseline", help="an earlier halocut, for the PNG to CUT table")
    parser.add_argument("--quick", action="store_true", help="small images, one run each: for CI")
    parser.add_argument("--runs", type=int, help="runs per figure (default 5; 1 with --quick)")
    parser.add_argument("--pin", type=int, help="the processor for the one-core figures (default: the last)")
    parser.add_argument("--out", default="-", help="the JSON file (default: standard output)")
    args = parser.parse_args()
    runs = args.runs or (1 if args.quick else 5)
    side = 512 if args.quick else 8192
    small_count = 20 if args.quick else 300
    usable = sorted(os.sched_getaffinity(0))
    cores = len(usable)
    # The processor that the one-core figures run on: the last one usable.
    pin = args.pin if args.pin is not None else usable[-1]
    halocut = os.path.abspath(args.halocut)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    out = args.out if args.out == "-" else os.path.abspath(args.out)
    work = tempfile.mkdtemp(prefix="halocut-gm-bench.")
    result = {"machine": machine(), "side": side, "small_files": small_count, "rows": [], "png_to_cut": [],
              "scaling": [], "sizes": []}

    def log(text):
        # The machine may be shared: its load is kept at every step.
        result["machine"].setdefault("loads", []).append(os.getloadavg()[0])
        print(text, file=sys.stderr, flush=True)

    try:
        os.chdir(work)
        log(f"making the images in {work}")
        make_images(halocut, side, small_count, args.quick)
        for kind in ("paint", "photo"):
            os.mkdir(f"out-{kind}")

        def row(job, ours, theirs):
            entry = {"job": job, "halocut": ours, "gm": theirs}
            result["rows"].append(entry)
            log(f"{job}: halocut {ours['wall']:.3f} s wall, {ours['cpu']:.3f} s CPU; "
                f"gm {theirs['wall']:.3f} s wall, {theirs['cpu']:.3f} s CPU")

        log("CUT to PNG and PPM")
        for kind, name in (("noise", f"CUT→PNG, {side}² noise"), ("paint", f"CUT→PNG, {side}² paint-like"),
                           ("photo", "CUT→PNG, a photo-like 1419 × 1001 image")):
            row(name, *measure(runs, task([halocut, "convert", "-q", f"{kind}.cut", "hc.png"], remove("hc.png"),
                                          output="hc.png"),
                               task(["gm", "convert", f"{kind}.cut", "gm.png"], remove("gm.png"), output="gm.png")))
        # The cost per core: both tools held to one processor, on which any
        # threads of theirs take turns, so that wall time is the work alone.
        one_core = ["taskset", "-c", str(pin)]
        for kind, label in (("noise", "noise"), ("paint", "paint-like")):
            row(f"CUT→PNG, {side}² {label}, one core (taskset)",
                *measure(runs, task([*one_core, halocut, "convert", "-q", f"{kind}.cut", "hc.png"], remove("hc.png"),
                                    output="hc.png"),
                         task([*one_core, "gm", "convert", f"{kind}.cut", "gm.png"], remove("gm.png"),
                              output="gm.png")))
        row(f"CUT→PPM, {side}² to a file",
            *measure(runs, task([halocut, "convert", "-q", "noise.cut", "hc.ppm"], remove("hc.ppm"), output="hc.ppm"),
                     task(["gm", "convert", "noise.cut", "gm.ppm"], remove("gm.ppm"), output="gm.ppm")))
        row(f"CUT→PPM, {side}² to a pipe",
            *measure(runs, task([halocut, "convert", "-q", "noise.cut", "-"], pipe=True),
                     task(["gm", "convert", "noise.cut", "ppm:-"], pipe=True)))

        log("many small files")
        for kind, label in (("paint", "paint-like"), ("photo", "photo-like")):
            folder = f"small-{kind}"
            names = sorted(n for n in os.listdir(folder) if n.endswith(".cut"))
            cuts = [f"{folder}/{n}" for n in names]
            hows = ((1, "`-j 1`"), (cores, "all cores"))
            mogrify, *ours = measure(
                runs, task(["gm", "mogrify", "-format", "png", *names],
                           remove(*[f"{folder}/{n[:-4]}.png" for n in names]), cwd=folder, output=folder),
                *[task([halocut, "convert", "-q", "-j", str(jobs), *cuts, "-o", f"out-{kind}"], remove(f"out-{kind}"),
                       output=f"out-{kind}") for jobs, _ in hows])
            for (_, how), entry in zip(hows, ours):
                row(f"{small_count} files of 640 × 480 {label} → PNG, {how} vs `gm mogrify`", entry, mogrify)
            for f in os.listdir(folder):
                if f.endswith(".png"):
                    os.remove(os.path.join(folder, f))

        log("the pool's scaling with -j")
        cuts = sorted(f"small-paint/{n}" for n in os.listdir("small-paint") if n.endswith(".cut"))
        steps = [1, 2] if args.quick else sorted({1, 2, 3, 4, 6, 8, 10, 12, cores} | set(range(1, cores + 1, 2)))
        for jobs in steps:
            entry = measured(max(1, runs - 2), [halocut, "convert", "-q", "-j", str(jobs), *cuts, "-o", "out-paint"],
                             remove("out-paint"))
            entry["jobs"] = jobs
            result["scaling"].append(entry)

        log("the cost per pixel against the size")
        for kind in ("noise", "paint"):
            for s in ([128, 256, 512] if args.quick else [256, 512, 1024, 2048, 4096, 8192]):
                if s == side:
                    cut = f"{kind}.cut"
                else:
                    grey_png("size.png", s, s, kind, 2)
                    make_cut(halocut, "size.png", "size.cut")
                    cut = "size.cut"
                tools = (("halocut", [halocut, "convert", "-q", cut, "size-out.png"]),
                         ("gm", ["gm", "convert", cut, "size-out.png"]))
                entries = measure(max(1, runs - 2), *[task(command, remove("size-out.png"), output="size-out.png")
                                                      for _, command in tools])
                for (tool, _), entry in zip(tools, entries):
                    entry.update({"kind": kind, "side": s, "tool": tool})
                    result["sizes"].append(entry)

        log("the fixed costs of a file")
        result["fixed"] = fixed_costs(halocut, runs, 40 if args.quick else 300)

        if baseline:
            log("PNG to CUT against the earlier halocut")
            for kind, png in (("noise", "noise.png"), ("paint-like", "paint.png"), ("photo-like", "photo.png")):
                entry = {"job": f"PNG→CUT, {kind}"}
                entry["halocut"], entry["earlier"] = measure(
                    runs, *[task([tool, "convert", "-q", png, f"{name}.cut"], remove(f"{name}.cut", f"{name}.PAL"),
                                 output=f"{name}.cut") for name, tool in (("halocut", halocut), ("earlier", baseline))])
                entry["same_bytes"] = (open("halocut.cut", "rb").read() == open("earlier.cut", "rb").read() and
                                       open("halocut.PAL", "rb").read() == open("earlier.PAL", "rb").read())
                result["png_to_cut"].append(entry)
        result["machine"]["load_after"] = os.getloadavg()
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)

    write_result(result, out)


if __name__ == "__main__":
    main()

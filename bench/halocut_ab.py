#!/usr/bin/python3
"""Two builds of halocut taking turns on bench/gm_bench.py's CUT to PNG
jobs, without gm: 8192 x 8192 noise and paint-like on all cores and on one
(taskset), the photo-like 1419 x 1001 picture, and 300 paint-like and
photo-like files of 640 x 480 at -j 1 and on all cores. Each figure is the
median of several runs (CPU, wall, peak memory) with the output's size; the
two builds take turns, so that a change in the machine's load falls on both
alike. Writes JSON.

Usage: bench/halocut_ab.py --before PATH --after PATH [--runs N] [--out FILE]
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gm_bench  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", default="-")
    args = parser.parse_args()
    tools = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    out = args.out if args.out == "-" else os.path.abspath(args.out)
    usable = sorted(os.sched_getaffinity(0))
    result = {"machine": gm_bench.machine(), "cores": len(usable), "runs": args.runs, "rows": []}
    work = tempfile.mkdtemp(prefix="halocut-ab.")
    try:
        os.chdir(work)
        gm_bench.make_images(tools["after"], 8192, 300)

        def job(name, command):
            """`command(tool, tag)`: the command, and the output it writes."""
            tasks = []
            for tag, tool in tools.items():
                line, output = command(tool, tag)
                tasks.append(gm_bench.task(line, gm_bench.remove(output), output=output))
            load = os.getloadavg()[0]
            measured = gm_bench.measure(args.runs, *tasks)
            result["rows"].append({"job": name, "load": load, **dict(zip(tools, measured))})
            print(f"{name}: " + "; ".join(f"{tag} {m['cpu']:.3f} s CPU, {m['wall']:.3f} s wall, {m.get('bytes')} bytes"
                                          for tag, m in zip(tools, measured)), file=sys.stderr, flush=True)

        pin = ["taskset", "-c", str(usable[-1])]
        for kind, label in (("noise", "8192² noise"), ("paint", "8192² paint-like"),
                            ("photo", "photo-like 1419 × 1001")):
            job(f"CUT→PNG, {label}", lambda tool, tag, kind=kind: (
                [tool, "convert", "-q", f"{kind}.cut", f"{tag}.png"], f"{tag}.png"))
        for kind, label in (("noise", "8192² noise"), ("paint", "8192² paint-like")):
            job(f"CUT→PNG, {label}, one core (taskset)", lambda tool, tag, kind=kind: (
                [*pin, tool, "convert", "-q", f"{kind}.cut", f"{tag}.png"], f"{tag}.png"))
        for kind, label in (("paint", "paint-like"), ("photo", "photo-like")):
            cuts = sorted(f"small-{kind}/{n}" for n in os.listdir(f"small-{kind}") if n.endswith(".cut"))
            for jobs, how in ((1, "`-j 1`"), (len(usable), "all cores")):
                for tag in tools:
                    os.makedirs(f"out-{tag}-{kind}", exist_ok=True)
                job(f"300 files of 640 × 480 {label} → PNG, {how}", lambda tool, tag, jobs=jobs, kind=kind, cuts=cuts: (
                    [tool, "convert", "-q", "-j", str(jobs), *cuts, "-o", f"out-{tag}-{kind}"], f"out-{tag}-{kind}"))
        result["machine"]["load_after"] = os.getloadavg()
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)
    gm_bench.write_result(result, out)


if __name__ == "__main__":
    main()

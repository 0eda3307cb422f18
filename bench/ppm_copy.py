#!/usr/bin/python3
"""`halocut convert x.cut x.ppm` against the copy's own cost: `dd bs=1M`
writing the same bytes (read from the page cache) to a new file. Each pair
runs the two one after the other, in alternating order, each into a file
that does not exist yet; the figure is the median of the pairs' ratios of
wall time, beside the medians of each and the peak resident memory. Other
builds of halocut may be given to take part in the same pairs.

Usage: bench/ppm_copy.py --halocut PATH [--also NAME=PATH ...] [--side N]
                         [--kind paint|noise] [--pairs N] [--out FILE]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gm_bench import grey_png, machine, make_cut, remove, run, write_result  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--halocut", required=True)
    parser.add_argument("--also", action="append", default=[], help="NAME=PATH: another halocut in the same pairs")
    parser.add_argument("--side", type=int, default=8192)
    parser.add_argument("--kind", choices=("paint", "noise"), default="paint")
    parser.add_argument("--pairs", type=int, default=11)
    parser.add_argument("--out", default="-")
    args = parser.parse_args()
    tools = [("halocut", os.path.abspath(args.halocut))]
    tools += [(name, os.path.abspath(path)) for name, path in (a.split("=", 1) for a in args.also)]
    out = args.out if args.out == "-" else os.path.abspath(args.out)
    work = tempfile.mkdtemp(prefix="halocut-ppm-copy.")
    result = {"machine": machine(), "side": args.side, "kind": args.kind, "pairs": args.pairs, "tools": {}}
    try:
        os.chdir(work)
        grey_png("in.png", args.side, args.side, args.kind, 1)
        make_cut(tools[0][1], "in.png", "in.cut")
        os.remove("in.png")
        # The bytes that dd copies: halocut's own PPM, kept in the page cache.
        subprocess.run([tools[0][1], "convert", "-q", "in.cut", "source.ppm"], check=True)
        subprocess.run(["cat", "source.ppm"], stdout=subprocess.DEVNULL, check=True)
        source_bytes = os.path.getsize("source.ppm")
        dd = ["dd", "if=source.ppm", "of=copy.ppm", "bs=1M", "status=none"]
        samples = {name: [] for name, _ in tools}
        samples["dd"] = []
        for i in range(args.pairs):
            order = [("dd", dd, "copy.ppm")]
            order += [(name, [path, "convert", "-q", "in.cut", "out.ppm"], "out.ppm") for name, path in tools]
            if i % 2:
                order.reverse()
            for name, command, output in order:
                remove(output)()
                # The last outputs' pages written back, so that no run pays
                # for the one before it.
                os.sync()
                samples[name].append(run(command))
                if os.path.getsize(output) != source_bytes:
                    sys.exit(f"{name} wrote {os.path.getsize(output)} bytes, not {source_bytes}")
                os.remove(output)
        for name, _ in tools:
            ratios = [a["wall"] / b["wall"] for a, b in zip(samples[name], samples["dd"])]
            result["tools"][name] = {
                "wall": statistics.median(s["wall"] for s in samples[name]),
                "cpu": statistics.median(s["cpu"] for s in samples[name]),
                "rss_kib": max(s["rss_kib"] for s in samples[name]),
                "ratio_to_dd": statistics.median(ratios),
            }
        result["tools"]["dd"] = {
            "wall": statistics.median(s["wall"] for s in samples["dd"]),
            "cpu": statistics.median(s["cpu"] for s in samples["dd"]),
            "rss_kib": max(s["rss_kib"] for s in samples["dd"]),
        }
        result["bytes"] = source_bytes
        result["machine"]["load_after"] = os.getloadavg()
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)
    for name, entry in result["tools"].items():
        ratio = f", {entry['ratio_to_dd']:.2f} x dd (median of pairs)" if "ratio_to_dd" in entry else ""
        print(f"{name}: {entry['wall'] * 1000:.0f} ms wall, {entry['cpu'] * 1000:.0f} ms CPU, "
              f"{entry['rss_kib'] / 1024:.1f} MiB peak{ratio}", file=sys.stderr)
    write_result(result, out)


if __name__ == "__main__":
    main()

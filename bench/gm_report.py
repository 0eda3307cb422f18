#!/usr/bin/python3
"""The tables and plots of BENCHMARKS.md from the JSON of bench/gm_bench.py:
halocut against gm, the goals with their measured ratios, PNG to CUT
against the earlier build, the pool's scaling with -j and the cost per
pixel against the image's size, the last two also drawn as SVG plots with
matplotlib (Debian's python3-matplotlib).

Usage: bench/gm_report.py RESULT.json [--plots DIR]
"""
import argparse
import json

MIB = 1024


def seconds(value):
    return f"{value * 1000:.0f} ms" if value < 1 else f"{value:.2f} s"


def size(value):
    return f"{value / 1e6:.2f} MB" if value >= 1e5 else f"{value / 1e3:.0f} KB"


def ratio(ours, theirs):
    return ours / theirs if theirs else float("inf")


def fastest(ours, theirs):
    """The ratio of the fastest runs' wall times, where the run kept them."""
    if "fastest_wall" not in ours or "fastest_wall" not in theirs:
        return "–"
    return f"{ratio(ours['fastest_wall'], theirs['fastest_wall']):.3f}"


def main_table(data):
    print("| job | halocut CPU | gm CPU | CPU ratio | halocut wall | gm wall | wall ratio | fastest wall ratio"
          " | halocut file | gm file | halocut peak memory | gm peak memory |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in data["rows"]:
        ours, theirs = row["halocut"], row["gm"]
        files = (f"{size(ours['bytes'])} | {size(theirs['bytes'])}" if "bytes" in ours and "bytes" in theirs
                 else "– | –")
        print(f"| {row['job']} | {seconds(ours['cpu'])} | {seconds(theirs['cpu'])} |"
              f" {ratio(ours['cpu'], theirs['cpu']):.3f} | {seconds(ours['wall'])} | {seconds(theirs['wall'])} |"
              f" {ratio(ours['wall'], theirs['wall']):.3f} | {fastest(ours, theirs)} | {files} | {ours['rss_kib'] / MIB:.1f} MiB |"
              f" {theirs['rss_kib'] / MIB:.1f} MiB |")
    print()


def goals(data):
    rows = {row["job"]: row for row in data["rows"]}

    def find(*words):
        for job, row in rows.items():
            if all(w in job for w in words):
                return row
        return None

    def walls(ours, theirs):
        return f"{ratio(ours['wall'], theirs['wall']):.3f} (fastest runs: {fastest(ours, theirs)})"

    cores = data["machine"].get("cores")
    # Every figure says the cores it had: the goals for all cores are a
    # 15-core machine's.
    if cores:
        print(f"On {cores} cores; `-j 1` and the one-core rows use one.\n")
    print("| goal | measured (medians) | met |")
    print("|---|---|---|")

    def line(goal, value, met, figure=None):
        print(f"| {goal} | {figure or f'{value:.3f}'} | {'yes' if met else '**no**'} |")

    for kind in ("noise", "paint-like"):
        row = find("CUT→PNG", kind)
        if not row:
            continue
        ours, theirs = row["halocut"], row["gm"]
        line(f"PNG {kind}: CPU ≤ 1/3 of gm's", ratio(ours["cpu"], theirs["cpu"]),
             ratio(ours["cpu"], theirs["cpu"]) <= 1 / 3)
        line(f"PNG {kind}: wall, all cores, ≤ 1/10 of gm's", ratio(ours["wall"], theirs["wall"]),
             ratio(ours["wall"], theirs["wall"]) <= 0.1, walls(ours, theirs))
        line(f"PNG {kind}: file no larger than gm's", ratio(ours["bytes"], theirs["bytes"]),
             ours["bytes"] <= theirs["bytes"],
             f"{ours['bytes']:,} against {theirs['bytes']:,} bytes ({ratio(ours['bytes'], theirs['bytes']):.3f})")
        line(f"PNG {kind}: peak memory < 32 MiB", ours["rss_kib"] / MIB, ours["rss_kib"] < 32 * MIB,
             f"{ours['rss_kib'] / MIB:.1f} MiB")
        pinned = find("CUT→PNG", kind, "one core")
        if pinned:
            value = ratio(pinned["halocut"]["cpu"], pinned["gm"]["cpu"])
            line(f"PNG {kind}, both on one core: CPU ≤ 1/3 of gm's", value, value <= 1 / 3)
    for label in ("paint-like", "photo-like"):
        for how, bound in (("`-j 1`", 1 / 3), ("all cores", 1 / 20)):
            row = find("files", label, how)
            if row:
                value = ratio(row["halocut"]["wall"], row["gm"]["wall"])
                how = how if how != "all cores" or not cores else f"all {cores} cores"
                line(f"{data['small_files']} {label} files, {how}: wall ≤ 1/{round(1 / bound)} of `gm mogrify`'s",
                     value, value <= bound, walls(row["halocut"], row["gm"]))
                if label == "photo-like":
                    value = ratio(row["halocut"]["cpu"], row["gm"]["cpu"])
                    line(f"{data['small_files']} {label} files, {how}: CPU ≤ 0.6 of `gm mogrify`'s", value,
                         value <= 0.6)
                ours, theirs = row["halocut"].get("bytes"), row["gm"].get("bytes")
                if ours and theirs:
                    line(f"{data['small_files']} {label} files, {how}: files no larger than gm's", ours / theirs,
                         ours <= theirs, f"{ours:,} against {theirs:,} bytes ({ours / theirs:.3f})")
    row = find("CUT→PPM", "to a file")
    if row:
        value = ratio(row["halocut"]["wall"], row["gm"]["wall"])
        line("CUT→PPM to a new file: wall ≤ 1/5 of gm's", value, value <= 0.2, walls(row["halocut"], row["gm"]))
    for entry in data["png_to_cut"]:
        value = ratio(entry["halocut"]["cpu"], entry["earlier"]["cpu"])
        line(f"{entry['job']}: no loss, no slower than before", value, entry["same_bytes"] and value <= 1.1,
             f"CPU {value:.2f} of before; {'the same bytes' if entry['same_bytes'] else 'DIFFERENT bytes'}")
    print()


def png_to_cut(data):
    if not data["png_to_cut"]:
        return
    print("| job | halocut CPU | before CPU | CPU ratio | halocut wall | before wall | peak memory (before) |"
          " output |")
    print("|---|---|---|---|---|---|---|---|")
    for entry in data["png_to_cut"]:
        ours, earlier = entry["halocut"], entry["earlier"]
        print(f"| {entry['job']} | {seconds(ours['cpu'])} | {seconds(earlier['cpu'])} |"
              f" {ratio(ours['cpu'], earlier['cpu']):.2f} | {seconds(ours['wall'])} | {seconds(earlier['wall'])} |"
              f" {ours['rss_kib'] / MIB:.1f} MiB ({earlier['rss_kib'] / MIB:.1f} MiB) |"
              f" {'the same bytes' if entry['same_bytes'] else 'different'} |")
    print()


def fixed(data):
    costs = data.get("fixed")
    if not costs:
        return
    n = costs["files"]
    process, info, one = costs["process"], costs["info"], costs["one"]
    per_file = (costs["batch"]["wall"] - one["wall"]) / (n - 1)
    per_file_cpu = (costs["batch"]["cpu"] - one["cpu"]) / (n - 1)
    sync = (costs["batch_sync"]["wall"] - costs["batch"]["wall"]) / n
    gm_per_file = costs["gm_batch"]["wall"] / n
    print("| cost | wall | CPU |")
    print("|---|---|---|")
    print(f"| the process: start, `--version`, exit | {process['wall'] * 1e3:.2f} ms | {process['cpu'] * 1e3:.2f} ms |")
    print(f"| the module loaded, one file probed and its palette looked up (`info`, less the process) |"
          f" {(info['wall'] - process['wall']) * 1e3:.2f} ms | {(info['cpu'] - process['cpu']) * 1e3:.2f} ms |")
    print(f"| one 16 × 16 conversion, whole process | {one['wall'] * 1e3:.2f} ms | {one['cpu'] * 1e3:.2f} ms |")
    print(f"| the same, gm convert | {costs['gm_one']['wall'] * 1e3:.2f} ms | {costs['gm_one']['cpu'] * 1e3:.2f} ms |")
    print(f"| each further file of a batch of {n} (`-j 1`) | {per_file * 1e6:.0f} µs | {per_file_cpu * 1e6:.0f} µs |")
    print(f"| each file of the batch, `gm mogrify` | {gm_per_file * 1e6:.0f} µs |"
          f" {costs['gm_batch']['cpu'] / n * 1e6:.0f} µs |")
    print(f"| the sync of an output (`--sync`), each | {sync * 1e6:.0f} µs | – |")
    print()
    calls = costs.get("calls_per_file")
    if calls:
        print("System calls per file in the batch (strace -c): " + ", ".join(
            f"{name} {count:.1f}" for name, count in sorted(calls.items(), key=lambda kv: -kv[1]) if count >= 0.05)
            + ".")
        print()


def scaling(data):
    steps = data["scaling"]
    if not steps:
        return
    base = steps[0]["wall"]
    print(f"| -j | wall | CPU | speed-up over -j 1 |")
    print("|---|---|---|---|")
    for step in steps:
        print(f"| {step['jobs']} | {seconds(step['wall'])} | {seconds(step['cpu'])} | {base / step['wall']:.1f} |")
    print()


def sizes(data):
    if not data["sizes"]:
        return
    print("| kind | side | halocut CPU ns/pixel | halocut wall ns/pixel | gm CPU ns/pixel | gm wall ns/pixel |")
    print("|---|---|---|---|---|---|")
    table = {}
    for entry in data["sizes"]:
        table.setdefault((entry["kind"], entry["side"]), {})[entry["tool"]] = entry
    for (kind, side), tools in sorted(table.items()):
        pixels = side * side
        cells = []
        for tool in ("halocut", "gm"):
            entry = tools[tool]
            cells += [f"{entry['cpu'] * 1e9 / pixels:.1f}", f"{entry['wall'] * 1e9 / pixels:.1f}"]
        print(f"| {kind} | {side} | " + " | ".join(cells) + " |")
    print()


def plots(data, folder):
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    plt.rcParams["svg.hashsalt"] = "halocut"  # the same plot, the same file
    plt.rcParams["svg.fonttype"] = "none"

    steps = data["scaling"]
    mogrify = next((r["gm"]["wall"] for r in data["rows"] if "paint-like" in r["job"] and "files" in r["job"]), None)
    figure, axes = plt.subplots(figsize=(6.4, 4))
    jobs = [s["jobs"] for s in steps]
    axes.plot(jobs, [s["wall"] for s in steps], "o-", label="halocut convert -j N, wall")
    axes.plot(jobs, [s["cpu"] for s in steps], "s--", label="halocut, CPU (user + system)")
    axes.plot(jobs, [steps[0]["wall"] / j for j in jobs], ":", color="grey", label="-j 1 divided by N")
    if mogrify:
        axes.axhline(mogrify, color="tab:red", label="gm mogrify, wall")
    axes.set_yscale("log")
    axes.set_xlabel("-j (files at a time)")
    axes.set_ylabel("seconds")
    axes.set_title(f"{data['small_files']} paint-like files of 640 × 480 to PNG")
    axes.legend(fontsize="small")
    axes.grid(True, which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(f"{folder}/scaling.svg", metadata={"Date": None})
    plt.close(figure)

    figure, axes = plt.subplots(figsize=(6.4, 4))
    for tool, colour in (("halocut", "tab:blue"), ("gm", "tab:red")):
        for kind, style in (("noise", "o-"), ("paint", "s--")):
            points = sorted((e["side"], e) for e in data["sizes"] if e["tool"] == tool and e["kind"] == kind)
            if not points:
                continue
            pixels = [s * s for s, _ in points]
            axes.plot(pixels, [e["cpu"] * 1e9 / (s * s) for s, e in points], style, color=colour,
                      label=f"{tool}, {kind}, CPU")
            if tool == "halocut":
                axes.plot(pixels, [e["wall"] * 1e9 / (s * s) for s, e in points], style, color="tab:green",
                          label=f"{tool}, {kind}, wall", alpha=0.7)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("pixels in the image")
    axes.set_ylabel("ns per pixel")
    axes.set_title("CUT to PNG: cost per pixel against the size")
    axes.legend(fontsize="small", ncol=2)
    axes.grid(True, which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(f"{folder}/cost_per_pixel.svg", metadata={"Date": None})
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("result")
    parser.add_argument("--plots", help="folder for scaling.svg and cost_per_pixel.svg")
    args = parser.parse_args()
    with open(args.result) as f:
        data = json.load(f)
    m = data["machine"]
    loads = [m["load"][0], *m.get("loads", []), m.get("load_after", m["load"])[0]]
    print(f"{m.get('cpu', '?')}, {m['cores']} cores; {m['gm']}; load average (1 minute) {m['load'][0]:.1f} before,"
          f" {min(loads):.1f} to {max(loads):.1f} during, {loads[-1]:.1f} after;"
          f" medians of {data['rows'][0]['halocut']['runs']} runs.")
    print()
    main_table(data)
    goals(data)
    png_to_cut(data)
    fixed(data)
    scaling(data)
    sizes(data)
    if args.plots:
        plots(data, args.plots)


if __name__ == "__main__":
    main()

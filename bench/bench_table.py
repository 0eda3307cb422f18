#!/usr/bin/env python3
"""Turns the JSON of codec_bench and filter_bench into the tables of
BENCHMARKS.md: figures (the fastest of the repetitions) and the ratios that
the goals are stated in.

Usage: bench/bench_table.py CODEC.json FILTER.json
"""
import json
import sys


def load(path):
    """The fastest repetition of each benchmark: on a shared machine the
    other tenants only ever add time. Falls back on the median when the file
    holds aggregates only."""
    with open(path) as f:
        data = json.load(f)
    runs, medians = {}, {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
            continue
        if name not in runs or b["real_time"] < runs[name]["real_time"]:
            runs[name] = b
    for name, b in medians.items():
        runs.setdefault(name, b)
    return data["context"], runs


def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale


def gbs(b):
    return b["bytes_per_second"] / 1e9


def codec_tables(runs):
    widths = sorted({int(n.split("/")[-1]) for n in runs if n.startswith("memcpy/")})
    kinds = ["noise", "runs", "mixed", "alternating"]
    print("| width | memcpy | memset | " + " | ".join(f"decode {k}" for k in kinds) + " |")
    print("|---|---|---|" + "---|" * len(kinds))
    for w in widths:
        copy, fill = gbs(runs[f"memcpy/{w}"]), gbs(runs[f"memset/{w}"])
        cells = []
        for k in kinds:
            d = gbs(runs[f"decodeCutRow/{k}/{w}"])
            base, label = (fill, "memset") if k == "runs" else (copy, "memcpy")
            cells.append(f"{d:.1f} ({d / base:.2f}x {label})")
        print(f"| {w} | {copy:.1f} | {fill:.1f} | " + " | ".join(cells) + " |")
    print()
    print("| width | " + " | ".join(f"encode {k}" for k in kinds) + " |")
    print("|---|" + "---|" * len(kinds))
    for w in widths:
        copy = gbs(runs[f"memcpy/{w}"])
        cells = []
        for k in kinds:
            e = gbs(runs[f"encodeCutRow/{k}/{w}"])
            cells.append(f"{e:.2f} ({e / copy:.2f}x memcpy)")
        print(f"| {w} | " + " | ".join(cells) + " |")
    print()


def filter_tables(runs):
    kinds = ["noise", "runs", "mixed", "alternating"]
    print("| 8192 x 8192 | file MB | fltInfo ms | OS reads | MB read | pread per record ms | fltLoad ms |"
          " read+memcpy ms | load ratio | fltSave ms | encode+write ms | save ratio | encode+pwrite per row ms |"
          " fltLoad / fltInfo |")
    print("|---" * 14 + "|")
    for k in kinds:
        key = lambda op: runs[f"{op}/{k}/8192"]
        info, load, save = key("fltInfo"), key("fltLoad"), key("fltSave")
        plain_load, plain_save = key("read+memcpy"), key("encode+write")
        print(f"| {k} | {info['file_bytes'] / 1e6:.1f} | {ms(info):.2f} | {info['os_reads']:.0f} |"
              f" {info['os_bytes_read'] / 1e6:.2f} | {ms(key('pread-per-record')):.2f} | {ms(load):.2f} |"
              f" {ms(plain_load):.2f} | {ms(load) / ms(plain_load):.2f} | {ms(save):.2f} | {ms(plain_save):.2f} |"
              f" {ms(save) / ms(plain_save):.2f} | {ms(key('encode+pwrite-per-row')):.2f} |"
              f" {ms(load) / ms(info):.1f} |")
    print()
    sides = sorted({int(n.split("/")[-1]) for n in runs if n.startswith("fltLoad/noise/")})
    print("| kind | side | fltInfo ms | fltLoad ms | fltSave ms | fltLoad ns/pixel | fltSave ns/pixel |")
    print("|---|---|---|---|---|---|---|")
    for k in ["noise", "mixed"]:
        for s in sides:
            if f"fltLoad/{k}/{s}" not in runs:
                continue
            pixels = s * s
            load, save = ms(runs[f"fltLoad/{k}/{s}"]), ms(runs[f"fltSave/{k}/{s}"])
            print(f"| {k} | {s} | {ms(runs[f'fltInfo/{k}/{s}']):.2f} | {load:.2f} | {save:.2f} |"
                  f" {load * 1e6 / pixels:.3f} | {save * 1e6 / pixels:.3f} |")
    print()


def main():
    context, codec = load(sys.argv[1])
    _, filters = load(sys.argv[2])
    print(f"Machine: {context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz, "
          f"caches {', '.join(str(c['size'] // 1024) + ' KiB L' + str(c['level']) for c in context.get('caches', []) if c['type'] != 'Instruction')}")
    print()
    codec_tables(codec)
    filter_tables(filters)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Turns one run of file_operate_bench (JSON with every repetition) into a markdown table of
ratios to open/write/close and a gnuplot data file of throughput per method and size.

usage: bench_report.py RUN.json OUT_DIR
Writes OUT_DIR/ratios.md and OUT_DIR/throughput.dat (one gnuplot block per file system and mode).
A ratio is time(baseline) / time(method) in the same round (the suite runs every benchmark once
per round, the methods compared with one another back to back), the median over the rounds:
1.0 is as fast as the baseline, higher is faster.
"""
import collections
import json
import re
import statistics
import sys

SIZES = [4 << 10, 64 << 10, 1 << 20, 16 << 20, 64 << 20]
WRITERS = ["WriteFile", "WriteFileStdio", "WriteFileAppend", "open_write_close",
           "fopen_fwrite_fclose", "ofstream", "sendfile", "splice_pair"]
FED = ["sendfile", "splice_pair"]  # the baselines fed from the buffer's descriptor
FS = ["disk", "tmpfs"]
MODES = ["fresh", "rewrite"]


def size_name(n):
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB"


def load(path):
    with open(path) as f:
        run = json.load(f)
    reps = collections.defaultdict(dict)  # name -> round -> record
    for b in run["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["run_name"].replace("/manual_time", "").replace("/real_time", "")
        found = re.search(r"/round:(\d+)", name)
        rnd = int(found.group(1)) if found else b.get("repetition_index", 0)
        name = re.sub(r"/round:\d+", "", name)
        reps[name][rnd] = b
    return run["context"], reps


def median_ratio(reps, base, other, key="real_time", higher_is_faster=False):
    """Median over repetitions of base/other (times) or other/base (rates)."""
    a, b = reps.get(base), reps.get(other)
    if not a or not b:
        return None
    ratios = []
    for i in sorted(set(a) & set(b)):
        x, y = a[i].get(key), b[i].get(key)
        if x and y:
            ratios.append(y / x if higher_is_faster else x / y)
    return statistics.median(ratios) if ratios else None


def median_of(reps, name, key):
    values = [r[key] for r in reps.get(name, {}).values() if r.get(key)]
    return statistics.median(values) if values else None


def fmt(x, digits=2):
    return "—" if x is None else f"{x:.{digits}f}"


def main():
    ctx, reps = load(sys.argv[1])
    out_dir = sys.argv[2]
    lines = []
    put = lines.append
    put(f"Run: {ctx.get('date', '?')}, {ctx.get('host_name', '?')}, "
        f"{ctx.get('num_cpus', '?')} CPUs; medians over the rounds of the ratios within a round.")
    put("")
    put("### Whole-file writes: ratio to open/write/close from the address (higher is faster)")
    put("")
    misses = []
    for fs in FS:
        for mode in MODES:
            put(f"**{fs}, {'fresh names' if mode == 'fresh' else 'rewriting one path'}**")
            put("")
            put("| method | " + " | ".join(size_name(s) for s in SIZES) + " |")
            put("|---|" + "---|" * len(SIZES))
            for m in WRITERS:
                cells = []
                for s in SIZES:
                    base = f"Write/open_write_close/{fs}/{mode}/{s}"
                    cells.append(fmt(median_ratio(reps, base, f"Write/{m}/{fs}/{mode}/{s}")))
                if all(c == "—" for c in cells):
                    continue
                label = f"**{m}**" if m == "WriteFile" else m
                put(f"| {label} | " + " | ".join(cells) + " |")
            cells = []
            for s in SIZES:
                base = f"Write/open_write_close/{fs}/{mode}/{s}"
                cells.append(fmt(median_ratio(reps, base, f"Write/memcpy/memory/-/{s}")))
            put("| memcpy (memory floor) | " + " | ".join(cells) + " |")
            cells = []
            for s in SIZES:
                t = median_of(reps, f"Write/open_write_close/{fs}/{mode}/{s}", "real_time")
                cells.append("—" if t is None else f"{t / 1000:.1f} us")
            put("| *open/write/close time* | " + " | ".join(cells) + " |")
            put("")
            # Targets for this block.
            floor = 0.9 if fs == "tmpfs" else 0.85
            for s in SIZES:
                base = f"Write/open_write_close/{fs}/{mode}/{s}"
                r = median_ratio(reps, base, f"Write/WriteFile/{fs}/{mode}/{s}")
                if r is None:
                    continue
                need = None
                if s >= 1 << 20:
                    fed = [median_ratio(reps, base, f"Write/{f}/{fs}/{mode}/{s}") for f in FED]
                    best = max([x for x in fed if x is not None], default=0)
                    need = max(floor, best)
                elif mode == "fresh":
                    need = 0.8
                if need is not None and r < need:
                    misses.append((f"WriteFile {fs} {mode} {size_name(s)}", r, need))

    put("### 4 KiB files per second (fresh names)")
    put("")
    put("| file system | WriteFile | open/write/close | ratio |")
    put("|---|---|---|---|")
    for fs in FS:
        w = median_of(reps, f"Write/WriteFile/{fs}/fresh/4096", "items_per_second")
        p = median_of(reps, f"Write/open_write_close/{fs}/fresh/4096", "items_per_second")
        r = median_ratio(reps, f"Write/open_write_close/{fs}/fresh/4096",
                         f"Write/WriteFile/{fs}/fresh/4096")
        put(f"| {fs} | {fmt(w, 0)} | {fmt(p, 0)} | {fmt(r)} |")
    put("")

    put("### RemoveFile and CreateDirectories (time per call, ratio to the plain call)")
    put("")
    put("| operation | file system | service | plain | ratio | target |")
    put("|---|---|---|---|---|---|")
    for fs in FS:
        a, b = f"Remove/unlink/{fs}", f"Remove/RemoveFile/{fs}"
        r = median_ratio(reps, a, b)
        put(f"| RemoveFile vs unlink | {fs} | {fmt(median_of(reps, b, 'real_time') / 1000 if median_of(reps, b, 'real_time') else None, 1)} us | "
            f"{fmt(median_of(reps, a, 'real_time') / 1000 if median_of(reps, a, 'real_time') else None, 1)} us | {fmt(r)} | 0.5 |")
        if r is not None and r < 0.5:
            misses.append((f"RemoveFile vs unlink, {fs}", r, 0.5))
        for kind in ["new", "existing"]:
            a = f"Mkdir/std_filesystem/{fs}/{kind}"
            b = f"Mkdir/CreateDirectories/{fs}/{kind}"
            r = median_ratio(reps, a, b)
            ta, tb = median_of(reps, a, "real_time"), median_of(reps, b, "real_time")
            target = "1.0" if kind == "existing" else "—"
            put(f"| CreateDirectories 8 deep, {kind} | {fs} | {fmt(tb / 1000 if tb else None, 1)} us | "
                f"{fmt(ta / 1000 if ta else None, 1)} us | {fmt(r)} | {target} |")
            if kind == "existing" and r is not None and r < 1.0:
                misses.append((f"CreateDirectories existing chain, {fs}", r, 1.0))
    put("")

    put("### Threads writing their own 16 MiB files (aggregate GB/s)")
    put("")
    put("| file system | method | 1 thread | 4 threads | 8 threads | 8 threads / plain 1 thread |")
    put("|---|---|---|---|---|---|")
    for fs in FS:
        plain1 = median_of(reps, f"Threads/open_write_close/{fs}/threads:1", "bytes_per_second")
        for m in ["WriteFile", "open_write_close"]:
            rates = [median_of(reps, f"Threads/{m}/{fs}/threads:{n}", "bytes_per_second")
                     for n in (1, 4, 8)]
            rel = rates[2] / plain1 if rates[2] and plain1 else None
            put(f"| {fs} | {m} | " + " | ".join(fmt(x / 1e9 if x else None) for x in rates) +
                f" | {fmt(rel)} |")
            if m == "WriteFile" and rel is not None and rel < 1.0:
                misses.append((f"8 threads WriteFile against one plain writer, {fs}", rel, 1.0))
    put("")

    put("### Ring steps against the plain call (median per call)")
    put("")
    put("| step | disk, ring | disk, direct | tmpfs, ring | tmpfs, direct |")
    put("|---|---|---|---|---|")
    steps = sorted({n.split("/")[1] for n in reps if n.startswith("Step/")},
                   key=lambda s: list(reps).index(next(n for n in reps if n.startswith(f"Step/{s}/"))))
    for step in steps:
        cells = []
        for fs in FS:
            for where in ["ring", "direct"]:
                t = median_of(reps, f"Step/{step}/{where}/{fs}", "real_time")
                cells.append("—" if t is None else (f"{t / 1e6:.2f} ms" if t > 1e6 else f"{t / 1000:.1f} us"))
        put(f"| {step} | " + " | ".join(cells) + " |")
    put("")
    put("### Targets not reached in this run")
    put("")
    put("(the need of a 1-64 MiB write is the larger of the floor and the best descriptor-fed "
        "baseline at that size; within 10% counts as met on these noisy machines)")
    put("")
    if not misses:
        put("- none")
    for what, got, need in misses:
        verdict = "within 10%" if got >= 0.9 * need else "MISSED"
        put(f"- {what}: {got:.2f} against {need:.2f} ({verdict})")
    with open(f"{out_dir}/ratios.md", "w") as f:
        f.write("\n".join(lines) + "\n")

    # Throughput data: one block per file system and mode, a column per method, GB/s.
    methods = WRITERS + ["memcpy"]
    with open(f"{out_dir}/throughput.dat", "w") as f:
        for fs in FS:
            for mode in MODES:
                f.write(f"# {fs} {mode}\n# bytes " + " ".join(methods) + "\n")
                for s in SIZES:
                    row = [str(s)]
                    for m in methods:
                        name = (f"Write/memcpy/memory/-/{s}" if m == "memcpy"
                                else f"Write/{m}/{fs}/{mode}/{s}")
                        v = median_of(reps, name, "bytes_per_second")
                        row.append(f"{v / 1e9:.4f}" if v else "NaN")
                    f.write(" ".join(row) + "\n")
                f.write("\n\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()

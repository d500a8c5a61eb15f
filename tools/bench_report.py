#!/usr/bin/env python3
"""Turns one run of file_operate_bench (JSON files of its rounds) into a markdown table of ratios
to open/write/close and a gnuplot data file of throughput per method and size.

usage: bench_report.py OUT_DIR RUN.json... [--ring-steps RUN.json...] [--fio FIO.json...]
Writes OUT_DIR/ratios.md, OUT_DIR/throughput.dat (one gnuplot block per file system and mode) and
OUT_DIR/bench.json (every benchmark of the run, merged). A ratio is time(baseline) / time(method)
in the same round (the suite runs every benchmark once per round, the methods compared with one
another back to back), the median over the rounds: 1.0 is as fast as the baseline, higher is
faster. The --ring-steps files come from the build with every ring library step on the ring;
their WriteFile and RemoveFile become the rows "WriteFile (ring steps)" and "RemoveFile (ring
steps)", each against the plain baseline of its own process and round. The --fio files are fio
JSON outputs, named fio-<fs>-<engine>-<bs>.json.
The RingSetup/ rows become a table of each step under each ring set-up, with the ratio
time(system call) / time(set-up) in the same round, and a table of the hand-over cost (a NOP with
IOSQE_ASYNC less a NOP inline); a set-up that the kernel refused shows "—" and its reason.
"""
import argparse
import collections
import json
import os
import re
import statistics

SIZES = [4 << 10, 64 << 10, 1 << 20, 16 << 20, 64 << 20]
RING = " (ring steps)"  # rows of the build with every ring library step on the ring
RING_RUN = " (ring steps run)"  # the plain baselines of that build's processes
WRITERS = ["WriteFile", "WriteFile" + RING, "WriteFileStdio", "WriteFileAppend",
           "open_write_close", "fopen_fwrite_fclose", "ofstream", "sendfile", "splice_pair"]
# What a ring-steps run keeps, and under which name.
RING_RENAMES = [("Write/WriteFile/", "Write/WriteFile" + RING + "/"),
                ("Write/open_write_close/", "Write/open_write_close" + RING_RUN + "/"),
                ("Remove/RemoveFile/", "Remove/RemoveFile" + RING + "/"),
                ("Remove/unlink/", "Remove/unlink" + RING_RUN + "/")]
FED = ["sendfile", "splice_pair"]  # the baselines fed from the buffer's descriptor
FS = ["disk", "tmpfs"]
# The ring set-ups of bench/ring_setup_bench.cpp, in its order (others found in a run follow).
SETUPS = ["plain", "async", "coop_taskrun", "defer_taskrun", "registered", "sqpoll", "iowq_aff",
          "pinned"]
MODES = ["fresh", "rewrite"]


def size_name(n):
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB"


def base_of(method):
    """The baseline a write method is compared with: its own process's open/write/close."""
    return "open_write_close" + (RING_RUN if method.endswith(RING) else "")


def load(default_paths, ring_paths):
    reps = collections.defaultdict(dict)  # name -> round -> record
    merged = {"context": None, "benchmarks": []}
    for path, ring in [(p, False) for p in default_paths] + [(p, True) for p in ring_paths]:
        with open(path) as f:
            run = json.load(f)
        if merged["context"] is None or not ring:
            merged["context"] = merged["context"] or run["context"]
        for b in run["benchmarks"]:
            if ring:
                for old, new in RING_RENAMES:
                    if b["name"].startswith(old):
                        b["name"] = new + b["name"][len(old):]
                        b["run_name"] = new + b["run_name"][len(old):]
                        break
                else:
                    continue
            merged["benchmarks"].append(b)
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            name = b["run_name"].replace("/manual_time", "").replace("/real_time", "")
            found = re.search(r"/round:(\d+)", name)
            rnd = int(found.group(1)) if found else b.get("repetition_index", 0)
            name = re.sub(r"/round:\d+", "", name)
            reps[name][rnd] = b
    return merged, reps


def load_fio(paths):
    """(fs, engine, bs) -> (GB/s, mean microseconds per write) of fio JSON outputs."""
    runs = {}
    for path in paths:
        found = re.match(r"fio-(\w+)-(\w+)-(\w+)\.json$", os.path.basename(path))
        if not found:
            continue
        with open(path) as f:
            job = json.load(f)["jobs"][0]["write"]
        runs[found.groups()] = (job["bw_bytes"] / 1e9, job["lat_ns"]["mean"] / 1000)
    return runs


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


def fmt_time(ns):
    if ns is None:
        return "—"
    return f"{ns / 1e6:.2f} ms" if ns > 1e6 else f"{ns / 1000:.1f} us"


def median_difference(reps, a, b, key="real_time"):
    """Median over rounds of b - a (times of the same round)."""
    x, y = reps.get(a), reps.get(b)
    if not x or not y:
        return None
    diffs = [y[i][key] - x[i][key] for i in sorted(set(x) & set(y))]
    return statistics.median(diffs) if diffs else None


def ring_setups(put, reps, merged):
    """The RingSetup/ rows: each step per ring set-up against the system call of its round."""
    setups, steps, nops = list(SETUPS), [], []
    for n in reps:
        if not n.startswith("RingSetup/"):
            continue
        parts = n.split("/")  # RingSetup/<setup>/<step>[/<fs>]
        if parts[1] != "syscall" and parts[1] not in setups:
            setups.append(parts[1])
        target = steps if len(parts) == 4 else nops
        if parts[2] not in target:
            target.append(parts[2])
    errors = {}
    for b in merged["benchmarks"]:
        if b["name"].startswith("RingSetup/") and b.get("error_occurred"):
            parts = b["name"].split("/")
            errors.setdefault(parts[1], set()).add(b.get("error_message", "?"))
            if parts[1] != "syscall" and parts[1] not in setups:
                setups.append(parts[1])
    if not steps and not errors:
        return
    setups = [x for x in setups
              if x in errors or any(n.startswith(f"RingSetup/{x}/") for n in reps)]
    put("### Ring set-ups: each step against its system call")
    put("")
    put("(time per step, median over the rounds; in brackets time(system call) / time(set-up) in "
        "the same round, median over the rounds, above 1 the set-up is faster. plain: one entry, "
        "no flags, as the ring library's rings; async: IOSQE_ASYNC on every entry; coop_taskrun: "
        "IORING_SETUP_COOP_TASKRUN; defer_taskrun: IORING_SETUP_SINGLE_ISSUER with "
        "IORING_SETUP_DEFER_TASKRUN, one thread; registered: io_uring_register_ring_fd and the "
        "step's descriptors as fixed files; sqpoll: IORING_SETUP_SQPOLL; iowq_aff: "
        "io_uring_register_iowq_aff to the thread's CPU before every step, timed; pinned: the "
        "thread and its io-wq workers on one CPU; — not measured, or refused)")
    put("")
    for fs in FS:
        put(f"**{fs}**")
        put("")
        put("| step | system call | " + " | ".join(setups) + " |")
        put("|---|---|" + "---|" * len(setups))
        for step in steps:
            base = f"RingSetup/syscall/{step}/{fs}"
            cells = [fmt_time(median_of(reps, base, "real_time"))]
            for setup in setups:
                name = f"RingSetup/{setup}/{step}/{fs}"
                t = median_of(reps, name, "real_time")
                r = median_ratio(reps, base, name)
                cells.append("—" if t is None else f"{fmt_time(t)} ({fmt(r)})")
            put(f"| {step} | " + " | ".join(cells) + " |")
        put("")
    # The claim to check: does any set-up bring a step of 64 KiB or less within 1.2x?
    close = []
    for setup in setups:
        for step in steps:
            found = re.search(r"_(\d+)([km])$", step)
            if found and (int(found.group(1)) << (10 if found.group(2) == "k" else 20)) > 64 << 10:
                continue
            for fs in FS:
                r = median_ratio(reps, f"RingSetup/syscall/{step}/{fs}",
                                 f"RingSetup/{setup}/{step}/{fs}")
                if r is not None and r >= 1 / 1.2:
                    close.append(f"{setup} {step} {fs} ({r:.2f})")
    put("Steps of 64 KiB or less within 1.2x of the system call (ratio at least 0.83): " +
        (", ".join(close) if close else "none") + ".")
    put("")
    put("Where the step completes: the calling thread's voluntary context switches per step "
        "(median over the rounds; 0: inside the submission, 1: it slept until another thread, an "
        "io-wq worker or the SQPOLL thread, completed it):")
    put("")
    put("| step | " + " | ".join(f"{fs}, system call | {fs}, plain" for fs in FS) + " |")
    put("|---|" + "---|---|" * len(FS))
    for step in steps:
        cells = []
        for fs in FS:
            for setup in ["syscall", "plain"]:
                name = f"RingSetup/{setup}/{step}/{fs}"
                w = [r.get("waits") for r in reps.get(name, {}).values() if "waits" in r]
                cells.append(fmt(statistics.median(w)) if w else "—")
        put(f"| {step} | " + " | ".join(cells) + " |")
    put("")
    if "nop" in nops and "nop_async" in nops:
        put("### Hand-over to an io-wq worker: a NOP inline against a NOP with IOSQE_ASYNC")
        put("")
        put("(time per NOP, median over the rounds; the difference, the median over the rounds of "
            "the two in the same round, is the cost of handing the entry to a worker and its "
            "completion back)")
        put("")
        put("| set-up | NOP | NOP with IOSQE_ASYNC | difference (two hand-overs) |")
        put("|---|---|---|---|")
        for setup in setups:
            a, b = f"RingSetup/{setup}/nop", f"RingSetup/{setup}/nop_async"
            if a not in reps and b not in reps:
                continue
            put(f"| {setup} | {fmt_time(median_of(reps, a, 'real_time'))} | "
                f"{fmt_time(median_of(reps, b, 'real_time'))} | "
                f"{fmt_time(median_difference(reps, a, b))} |")
        put("")
    for setup in setups + ["syscall"]:
        for message in sorted(errors.get(setup, ())):
            put(f"- {setup}: {message}")
    if errors:
        put("")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("runs", nargs="+")
    parser.add_argument("--ring-steps", nargs="*", default=[])
    parser.add_argument("--fio", nargs="*", default=[])
    args = parser.parse_args()
    merged, reps = load(args.runs, args.ring_steps)
    ctx = merged["context"]
    out_dir = args.out_dir
    with open(f"{out_dir}/bench.json", "w") as f:
        json.dump(merged, f, indent=1)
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
                    base = f"Write/{base_of(m)}/{fs}/{mode}/{s}"
                    cells.append(fmt(median_ratio(reps, base, f"Write/{m}/{fs}/{mode}/{s}")))
                if all(c == "—" for c in cells):
                    continue
                label = f"**{m}**" if m in ("WriteFile", "WriteFile" + RING) else m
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
    put("| file system | route | WriteFile | open/write/close | ratio |")
    put("|---|---|---|---|---|")
    for fs in FS:
        for m in ["WriteFile", "WriteFile" + RING]:
            w = median_of(reps, f"Write/{m}/{fs}/fresh/4096", "items_per_second")
            p = median_of(reps, f"Write/{base_of(m)}/{fs}/fresh/4096", "items_per_second")
            r = median_ratio(reps, f"Write/{base_of(m)}/{fs}/fresh/4096",
                             f"Write/{m}/{fs}/fresh/4096")
            route = "ring steps" if m.endswith(RING) else "default"
            put(f"| {fs} | {route} | {fmt(w, 0)} | {fmt(p, 0)} | {fmt(r)} |")
    put("")

    put("### The library's own cost: WriteFile against sendfile from the same descriptor")
    put("")
    put("(time(sendfile) / time(WriteFile) in the same round, fresh names: what the service and "
        "the ring library add to the one system call that moves the bytes; target at 4 KiB: "
        "0.95)")
    put("")
    put("| file system | 4 KiB | 64 KiB |")
    put("|---|---|---|")
    for fs in FS:
        cells = []
        for s in [4 << 10, 64 << 10]:
            r = median_ratio(reps, f"Write/sendfile/{fs}/fresh/{s}", f"Write/WriteFile/{fs}/fresh/{s}")
            cells.append(fmt(r))
            if s == 4 << 10 and r is not None and r < 0.95:
                misses.append((f"WriteFile against sendfile at 4 KiB, {fs}", r, 0.95))
        put(f"| {fs} | " + " | ".join(cells) + " |")
    put("")

    put("### RemoveFile and CreateDirectories (time per call, ratio to the plain call)")
    put("")
    put("| operation | file system | service | plain | ratio | target |")
    put("|---|---|---|---|---|---|")
    for fs in FS:
        for route in ["", RING]:
            a, b = f"Remove/unlink{RING_RUN if route else ''}/{fs}", f"Remove/RemoveFile{route}/{fs}"
            if b not in reps:
                continue
            r = median_ratio(reps, a, b)
            ta, tb = median_of(reps, a, "real_time"), median_of(reps, b, "real_time")
            put(f"| RemoveFile{route} vs unlink | {fs} | {fmt(tb / 1000 if tb else None, 1)} us | "
                f"{fmt(ta / 1000 if ta else None, 1)} us | {fmt(r)} | {'—' if route else '0.5'} |")
            if not route and r is not None and r < 0.5:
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

    put("### Ring library steps: on the ring against the system call (median per step)")
    put("")
    put("(ratio: time(direct) / time(ring) in the same round, median over the rounds; above 1 the "
        "ring is faster)")
    put("")
    put("| step | disk, ring | disk, direct | disk, ratio | tmpfs, ring | tmpfs, direct | "
        "tmpfs, ratio |")
    put("|---|---|---|---|---|---|---|")
    steps = []
    for n in reps:
        if n.startswith("Step/") and n.split("/")[1] not in steps:
            steps.append(n.split("/")[1])
    for step in steps:
        cells = []
        for fs in FS:
            for where in ["ring", "direct"]:
                t = median_of(reps, f"Step/{step}/{where}/{fs}", "real_time")
                cells.append("—" if t is None else
                             (f"{t / 1e6:.2f} ms" if t > 1e6 else f"{t / 1000:.1f} us"))
            cells.append(fmt(median_ratio(reps, f"Step/{step}/direct/{fs}",
                                          f"Step/{step}/ring/{fs}")))
        put(f"| {step} | " + " | ".join(cells) + " |")
    put("")

    ring_setups(put, reps, merged)

    fio = load_fio(args.fio)
    if fio:
        put("### fio beside it: one job, queue depth 1, sequential writes from its own buffer")
        put("")
        put("| file system | block | io_uring GB/s | psync GB/s | io_uring per write | "
            "psync per write |")
        put("|---|---|---|---|---|---|")
        for fs in FS:
            for bs in ["16m", "4k"]:
                ring, plain = fio.get((fs, "io_uring", bs)), fio.get((fs, "psync", bs))
                if not ring or not plain:
                    continue
                put(f"| {fs} | {bs.upper()} | {ring[0]:.2f} | {plain[0]:.2f} | "
                    f"{ring[1]:.1f} us | {plain[1]:.1f} us |")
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
                f.write(f"# {fs} {mode}\n# bytes " + " ".join(m.replace(" ", "_") for m in methods) + "\n")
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

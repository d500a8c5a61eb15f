#!/usr/bin/env python3
"""Turns one run of file_operate_bench (JSON files of its rounds) into a markdown table of ratios
to open/write/close and a gnuplot data file of throughput per method and size.

usage: bench_report.py OUT_DIR RUN.json... [--ring-steps RUN.json...] [--fio FIO.json...]
                       [--against RATIOS.md]
       bench_report.py --compare OLD_RATIOS.md NEW_RATIOS.md
Writes OUT_DIR/ratios.md, OUT_DIR/throughput.dat (one gnuplot block per file system and mode) and
OUT_DIR/bench.json (every benchmark of the run, merged). A ratio is a comparison of two
benchmarks in the same round (the suite runs every benchmark once per round, the methods
compared with one another back to back), the median over the rounds; time(baseline) /
time(method) or rate(method) / rate(baseline): 1.0 is as fast as the baseline, higher is faster.
The --ring-steps files come from the build with every ring library step on the ring; their
WriteFile and RemoveFile become the rows "WriteFile (ring steps)" and "RemoveFile (ring steps)",
each against the plain baseline of its own process and round. The --fio files are fio JSON
outputs, named fio-<fs>-<engine>-<bs>.json. --against names the report of an earlier run: the
section on how much the figures move then compares the two as well as the rounds of this run.
--compare prints only that comparison of two reports. The tables themselves are made by the
modules of bench/report/, one per part of the suite.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))

from report import fio, setups, spread, steps, threads, writes  # noqa: E402
from report.runs import Run  # noqa: E402


def targets(put, misses):
    put("### Targets not reached in this run")
    put("")
    put("(the need of a 1-64 MiB write is the larger of the floor and the best descriptor-fed "
        "baseline at that size; within 10% counts as met on these noisy machines)")
    put("")
    if not misses:
        put("- none")
    for what, got, need in misses:
        verdict = "within 10%" if got >= 0.9 * need else "MISSED"
        put(f"- {what}: {got:.{2 if got >= 0.01 else 3}f} against {need:.2f} ({verdict})")


def report(run, fio_paths, against):
    """The lines of ratios.md."""
    lines, misses = [], []
    put = lines.append
    ctx = run.context
    put(f"Run: {ctx.get('date', '?')}, {ctx.get('host_name', '?')}, "
        f"{ctx.get('num_cpus', '?')} CPUs; medians over the rounds of the ratios within a round.")
    put("")
    writes.whole_file_writes(put, run, misses)
    writes.hugetlb_writes(put, run, misses)
    writes.small_files(put, run)
    writes.own_cost(put, run, misses)
    writes.other_operations(put, run, misses)
    threads.threads(put, run, misses)
    threads.head_of_line(put, run, misses)
    steps.steps(put, run)
    setups.ring_setups(put, run)
    fio.fio(put, fio_paths)
    spread.spread(put, run, lines, against)
    targets(put, misses)
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir", nargs="?")
    parser.add_argument("runs", nargs="*")
    parser.add_argument("--ring-steps", nargs="*", default=[])
    parser.add_argument("--fio", nargs="*", default=[])
    parser.add_argument("--against")
    parser.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"))
    args = parser.parse_args()
    if args.compare:
        texts = [open(path).read() for path in args.compare]
        print(spread.between_runs(*texts) or "no figures in common")
        return
    if not args.out_dir or not args.runs:
        parser.error("OUT_DIR and at least one RUN.json are needed")
    run = Run(args.runs, args.ring_steps)
    with open(f"{args.out_dir}/bench.json", "w") as f:
        json.dump(run.merged, f, indent=1)
    against = open(args.against).read() if args.against else None
    lines = report(run, args.fio, against)
    with open(f"{args.out_dir}/ratios.md", "w") as f:
        f.write("\n".join(lines) + "\n")
    writes.throughput_data(f"{args.out_dir}/throughput.dat", run)
    print("\n".join(lines))


if __name__ == "__main__":
    main()

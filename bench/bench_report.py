#!/usr/bin/env python3
"""Turns one run of file_operate_bench (JSON files of its rounds) into a markdown table of ratios
to open/write/close and a gnuplot data file of throughput per method and size.

usage: bench_report.py OUT_DIR RUN.json... [--ring-steps RUN.json...] [--fio FIO.json...]
                       [--against RATIOS.md]
       bench_report.py --compare OLD_RATIOS.md NEW_RATIOS.md
       bench_report.py --words RATIOS.md
       bench_report.py --page PAGE.md...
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
After the tables the report writes the sentences that a page says about the run ("What the run
shows: ..."), each figure of them a cell of its tables.
--compare prints only that comparison of two reports. --words writes the sentences of a stored
report anew from its own tables, in place. --page makes every copy of a stored file in a page
(between "<!-- from PATH -->" and "<!-- end -->", PATH from the root of the tree) anew from that
file, in place: after a new run is stored in bench/results/, --page docs/performance.md brings
the page's tables and sentences to it. The tables themselves are made by the modules of
report/ beside this file, one per part of the suite.
"""
import argparse
import json
import os
import sys

from report import fio, page, setups, spread, steps, threads, words, writes
from report.runs import Run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


TARGETS = "### Targets not reached in this run"


def targets(put, misses):
    put(TARGETS)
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
    words.sentences(put, lines)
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
    parser.add_argument("--words", metavar="RATIOS")
    parser.add_argument("--page", nargs="+", metavar="PAGE")
    args = parser.parse_args()
    if args.compare:
        texts = [open(path).read() for path in args.compare]
        print(spread.between_runs(*texts) or "no figures in common")
        return 0
    if args.words:
        with open(args.words) as f:
            text = f.read()
        with open(args.words, "w") as f:
            f.write(words.rewrite(text, (spread.HEADING, TARGETS)))
        return 0
    if args.page:
        return refresh_pages(args.page)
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
    return 0


def refresh_pages(paths):
    """Makes the copies of stored files in each page anew: 0, or 1 when one could not be."""
    def read(name):
        with open(os.path.join(ROOT, name)) as f:
            return f.read()

    failed = 0
    for path in paths:
        with open(path) as f:
            text = f.read()
        made, copies, problems = page.refresh(text, read)
        for problem in problems:
            print(f"{path}: {problem}", file=sys.stderr)
        failed |= bool(problems)
        if made != text:
            with open(path, "w") as f:
                f.write(made)
        print(f"{path}: {copies} copies made anew, {'changed' if made != text else 'unchanged'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

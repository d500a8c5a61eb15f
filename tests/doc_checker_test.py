#!/usr/bin/env python3
"""Tests the document checker (doc_samples.py) on the small document set in doc_fixtures/.

The set as it is must pass, with every one of its samples found. Each case below changes one
piece of a copy of the set into a drift; the checker must then fail with exactly one drift,
named by the case's message. An edit that no longer finds its text in the set is an error of
this test, so that no case turns silently into a copy of the agreeing set.

Usage: doc_checker_test.py --checker doc_samples.py --fixtures DIR -- CHECKER-ARGUMENTS...
(the checker's arguments without --source). Exit status 77 when the checker skips its samples
because the service gets no io_uring rings here.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

AGREES = (r"1 console samples run, 3 C\+\+ samples built, 1 programs run, 0 samples skipped, "
          r"0 drifted")

GUIDE, README = "docs/guide.md", "README.md"
ROWS = "| open | 9.0 us | 2.0 us |\n| write | 8.0 us | 4.0 us |\n"

# (the drift, the file, its text in the agreeing set, the text that replaces it, the message).
CASES = [
    ("a fragment that does not compile", GUIDE, "DirectoryExists(", "DirectoryExist(",
     r"docs/guide\.md:\d+: the cpp fragment does not build.*docs/guide\.md:\d+:\d+: error"),
    ("a unit that does not link", GUIDE, "void UseQuiet() { FileOpSetLogSink(&Quiet); }",
     "void Undefined();\nvoid UseQuiet() { Undefined(); }",
     r"docs/guide\.md:\d+: the cpp unit does not build.*undefined (reference|symbol).*Undefined"),
    ("a warning in a sample", GUIDE, "FileOperate& files", "int unused = 0;\nFileOperate& files",
     r"the cpp fragment does not build.*unused"),
    ("a re-fenced C++ sample", GUIDE, "```cpp fragment", "```c++",
     r"docs/guide\.md:\d+: unknown info string 'c\+\+'"),
    ("a C++ sample without its form", GUIDE, "```cpp unit", "```cpp",
     r"docs/guide\.md:\d+: a cpp block needs one of program, unit, fragment"),
    ("a fence without an info string", GUIDE, "```text", "```",
     r"docs/guide\.md:\d+: a fenced block has no info string"),
    ("a fence that is never closed", GUIDE, " a diagram\n```\n", " a diagram\n",
     r"docs/guide\.md:\d+: the fenced block is never closed"),
    ("an unknown need of a console sample", README, "```console", "```console ring-step",
     r"README\.md:\d+: unknown word 'ring-step'"),
    ("a console sample with another prompt", README, "$ fileop size", "% fileop size",
     r"README\.md:\d+: `printf 'frame bytes' \| fileop write f.raw` does not print lines"),
    ("a console sample that misses a printed line", README, "no\n1\n", "no\n",
     r"README\.md:\d+: `fileop exists missing; echo \$\?` prints lines that the sample does "
     r"not show"),
    ("a console sample with a line it does not print", README, "11\n", "11\n12\n",
     r"README\.md:\d+: `fileop size f.raw` does not print lines that the sample shows"),
    ("a program's output that misses a printed line", README, "size of a missing file: 0\n```",
     "```", r"README\.md:\d+: the cpp program, with its output block at README\.md:\d+, prints "
     r"lines that the sample does not show"),
    ("a program's output with a line it does not print", README,
     "size of a missing file: 0\n```", "size of a missing file: 0\nmore\n```",
     r"README\.md:\d+: the cpp program, .* does not print lines that the sample shows"),
    ("a program's output re-fenced", README, "```output", "```text",
     r"README\.md:\d+: the cpp program, with no output block after it, prints lines"),
    ("an output block of no program", GUIDE, "```text", "```output",
     r"docs/guide\.md:\d+: an output block that follows no cpp program"),
    ("a program that fails", README, "return 0;", "return 3;",
     r"README\.md:\d+: the cpp program exits with status 3"),
    ("a bench table copied out of order", GUIDE, ROWS,
     "| write | 8.0 us | 4.0 us |\n| open | 9.0 us | 2.0 us |\n",
     r"docs/guide\.md:\d+: the copy of bench/results/steps\.md is not a run of its lines"),
    ("a bench table that lost a row", GUIDE, ROWS, "| open | 9.0 us | 2.0 us |\n",
     r"docs/guide\.md:\d+: the copy of bench/results/steps\.md is not a run of its lines: after "
     r"'\| open .*' bench/results/steps\.md has '\| write"),
    ("a bench table with a row of the next table", GUIDE, "| close | 3.0 us | 1.0 us |\n",
     "| close | 3.0 us | 1.0 us |\n| unlink | 7.0 us | 2.0 us |\n",
     r"docs/guide\.md:\d+: the copy of bench/results/steps\.md is not a run of its lines"),
    ("a bench figure changed", GUIDE, "| close | 3.0 us |", "| close | 3.5 us |",
     r"docs/guide\.md:\d+: not a line of bench/results/steps\.md: \| close \| 3\.5 us"),
    ("a copy that never ends", GUIDE, "<!-- end -->\n", "",
     r"docs/guide\.md:\d+: the copy of bench/results/steps\.md never ends"),
    ("a link to a missing file", README, "(docs/guide.md#", "(docs/gide.md#",
     r"README\.md:\d+: links to docs/gide\.md, which is not in the tree"),
    ("a link to a missing heading", README, "#a-heading)", "#b-heading)",
     r"README\.md:\d+: links to #b-heading, which docs/guide\.md has no heading for"),
    ("a missing preset", README, "--preset fixture", "--preset fixtures",
     r"README\.md:\d+: names the preset fixtures, which CMakePresets\.json does not have"),
    ("a source line in the text", GUIDE, "# Guide\n", "# Guide\n\nSee FileOperate.cpp:40.\n",
     r"docs/guide\.md:\d+: the text names the source line FileOperate\.cpp:40"),
]


def check(checker, source, arguments):
    done = subprocess.run([sys.executable, checker, "--source", source] + arguments,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def run_case(case, args, arguments):
    """None if the checker fails the case as it must; else what went wrong."""
    what, file, old, new, message = case
    with tempfile.TemporaryDirectory(prefix="doc-checker-") as scratch:
        tree = os.path.join(scratch, "docs-tree")
        shutil.copytree(args.fixtures, tree)
        path = os.path.join(tree, file)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if text.count(old) != 1:
            return f"{what}: {file} has {text.count(old)} copies of {old!r}, not one"
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new))
        status, said = check(args.checker, tree, arguments)
    if status != 1 or not re.search(message, said, re.DOTALL) or " 1 drifted" not in said:
        return (f"{what}: the checker must fail with one drift matching {message!r}; it exited "
                f"with {status} and said:\n{said}")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--checker", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--workers", type=int, default=4, help="cases checked at once")
    parser.add_argument("arguments", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    arguments = [a for a in args.arguments if a != "--"]

    status, said = check(args.checker, args.fixtures, arguments)
    if status == 77:
        print(said + "doc checker: skipped, the checker cannot run its samples here")
        return 77
    failures = []
    if status != 0 or not re.search(AGREES, said):
        failures.append(f"the agreeing set: the checker must pass it with {AGREES!r}; it "
                        f"exited with {status} and said:\n{said}")
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.workers) as pool:
        results = list(pool.map(lambda case: run_case(case, args, arguments), CASES))
    failures += [r for r in results if r]
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"doc checker: the agreeing set and {len(CASES)} drifts, {len(failures)} wrong")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

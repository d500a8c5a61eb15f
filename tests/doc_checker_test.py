#!/usr/bin/env python3
"""Tests the document checker (doc_samples.py) on the small document set in doc_fixtures/.

The set as it is must pass, with every one of its samples found. Each case below changes one
piece of a copy of the set into a drift (it replaces a text in a file, or moves a file); the
checker must then fail with exactly the drifts that the case's messages name: one, or, where
one edit breaks several rules (a sample re-fenced also changes its document's pinned counts),
one for each. An edit that no longer finds its text in the set is an error of this test, so
that no case turns silently into a copy of the agreeing set.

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

AGREES = (r"2 console samples run, 4 C\+\+ samples built, 1 programs run, {consumers} cmake "
          r"consumers built, {skipped} samples skipped, 0 drifted")

GUIDE, README, NEWS, PINS = "docs/guide.md", "README.md", "NEWS.md", "tests/doc_samples.pins"
LOG_HEADER = "platform/log/fixture_log.h"
ROWS = "| open | 9.0 us | 2.0 us |\n| write | 8.0 us | 4.0 us |\n"
MOVED = object()  # In place of a text: the file moves to the path that the case gives.


def pinned(document, *kinds):
    """The message of a document whose blocks of these kinds are not as pinned."""
    return rf"{re.escape(document)}: holds .*{'.*'.join(kinds)} blocks, but {PINS}:\d+ pins"


# (the drift, the file, its text in the agreeing set, the text that replaces it, the message or
# messages).
CASES = [
    ("a fragment that does not compile", GUIDE, "DirectoryExists(", "DirectoryExist(",
     r"docs/guide\.md:\d+: the cpp fragment does not build.*docs/guide\.md:\d+:\d+: error"),
    ("a unit that does not link", GUIDE, "void UseQuiet() { FileOpSetLogSink(&Quiet); }",
     "void Undefined();\nvoid UseQuiet() { Undefined(); }",
     r"docs/guide\.md:\d+: the cpp unit does not build.*undefined (reference|symbol).*Undefined"),
    ("a warning in a sample", GUIDE, "FileOperate& files", "int unused = 0;\nFileOperate& files",
     r"the cpp fragment does not build.*unused"),
    ("a re-fenced C++ sample", GUIDE, "\n```cpp fragment", "\n```c++",
     (r"docs/guide\.md:\d+: unknown info string 'c\+\+'", pinned(GUIDE, "cpp"))),
    ("a C++ sample without its form", GUIDE, "```cpp unit", "```cpp",
     r"docs/guide\.md:\d+: a cpp block needs one of program, unit, fragment"),
    ("a fence without an info string", GUIDE, "```text", "```",
     (r"docs/guide\.md:\d+: a fenced block has no info string", pinned(GUIDE, "text"))),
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
     (r"README\.md:\d+: the cpp program, with no output block after it, prints lines",
      pinned(README, "output", "text"))),
    ("an output block of no program", GUIDE, "```text", "```output",
     (r"docs/guide\.md:\d+: an output block that follows no cpp program",
      pinned(GUIDE, "output", "text"))),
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
    ("a copy that never ends", GUIDE, "| close | 3.0 us | 1.0 us |\n<!-- end -->\n",
     "| close | 3.0 us | 1.0 us |\n",
     r"docs/guide\.md:\d+: the copy of bench/results/steps\.md never ends"),
    # A page of a stored run gives its figures only in copies: a figure in its own words fails,
    # whether the stored file differs from it or not.
    ("a figure in the prose that the stored run does not hold", GUIDE, "in the report's words:",
     "where the open takes 9.5 us on the ring:",
     r"docs/guide\.md:\d+: the text gives the figure '9\.5', which the next stored run"),
    ("a figure in the prose that the stored run holds", GUIDE, "in the report's words:",
     "where the open takes 9.0 us on the ring:", r"docs/guide\.md:\d+: the text gives the "
     r"figure '9\.0'"),
    ("a time in the prose", GUIDE, "in the report's words:", "where the open takes 9 us:",
     r"docs/guide\.md:\d+: the text gives the figure '9 us'"),
    ("a share in the prose", GUIDE, "in the report's words:", "where the ring is 78% slower:",
     r"docs/guide\.md:\d+: the text gives the figure '78%'"),
    ("a copied sentence whose figure differs from the stored run", GUIDE,
     "- The open takes 9.0 us on the ring", "- The open takes 9.5 us on the ring",
     r"docs/guide\.md:\d+: not a line of bench/results/steps\.md: - The open takes 9\.5 us"),
    ("a link to a missing file", README, "(docs/guide.md#", "(docs/gide.md#",
     r"README\.md:\d+: links to docs/gide\.md, which is not in the tree"),
    ("a link to a missing heading", README, "#a-heading)", "#b-heading)",
     r"README\.md:\d+: links to #b-heading, which docs/guide\.md has no heading for"),
    ("a missing preset", README, "--preset fixture", "--preset fixtures",
     r"README\.md:\d+: names the preset fixtures, which CMakePresets\.json does not have"),
    ("a source line in the text", GUIDE, "# Guide\n", "# Guide\n\nSee FileOperate.cpp:40.\n",
     r"docs/guide\.md:\d+: the text names the source line FileOperate\.cpp:40"),
    # A sample re-fenced as a kind that is not run or compiled, or deleted.
    ("a console sample re-fenced as text", README, "```console", "```text",
     (r"README\.md:\d+: a command \(\"\$ \"\) in the text block",
      pinned(README, "console", "text"))),
    ("a console sample re-fenced as sh", README, "```console", "```sh",
     (r"README\.md:\d+: a command \(\"\$ \"\) in the sh block", pinned(README, "console", "sh"))),
    ("a C++ sample re-fenced as text", GUIDE, "```cpp unit", "```text",
     (r"docs/guide\.md:\d+: an #include in the text block", pinned(GUIDE, "cpp", "text"))),
    ("a C++ sample re-fenced as cmake", GUIDE, "```cpp unit", "```cmake",
     (r"docs/guide\.md:\d+: an #include in the cmake block", pinned(GUIDE, "cpp", "cmake"),
      r"docs/guide\.md:\d+: the cmake blocks of docs/guide\.md.* do not configure")),
    ("a whole sample deleted", GUIDE, "```cpp unit\n#include \"file_operate/LogSink.h\"\n\n"
     "void Quiet(int, int, uint32_t, const char*, const char*) {}\n\n"
     "void UseQuiet() { FileOpSetLogSink(&Quiet); }\n```\n", "", pinned(GUIDE, "cpp")),
    ("a document without its pin", PINS, "NEWS.md  ", "# NEWS.md",
     r"NEWS\.md: no row in tests/doc_samples\.pins"),
    ("a pinned document moved", NEWS, MOVED, "RELEASES.md",
     (r"tests/doc_samples\.pins:\d+: pins NEWS\.md, which is not among the documents",
      r"README\.md:\d+: links to NEWS\.md, which is not in the tree")),
    ("a fence in a block quote", GUIDE, "```text\n a diagram\n```",
     "> ```text\n>  a diagram\n> ```",
     (r"docs/guide\.md:\d+: a fence in a block quote", pinned(GUIDE, "text"))),
    # Fences of ~~~ and indented fences are read.
    ("a ~~~ console sample that shows another output", GUIDE, "yes\n~~~", "no\n~~~",
     r"docs/guide\.md:\d+: `fileop isdir /` prints otherwise than shown"),
    ("an indented C++ sample that does not compile", GUIDE, "const bool there", "const bool",
     r"docs/guide\.md:\d+: the cpp fragment does not build.*docs/guide\.md:\d+:\d+: error"),
    # The cmake samples: configured and built as a consumer of the installed build.
    ("a cmake sample that finds another package", README, "find_package(FileOperate ",
     "find_package(FileOperat ", r"README\.md:\d+: the cmake blocks of README\.md.* do not "
     r"configure:.*CMake Error at README\.md:\d+ \(find_package\)"),
    ("a cmake sample that links a missing target", README, "FileOperate::file_operate)",
     "FileOperate::file_operat)", r"the cmake blocks of README\.md.* do not configure:.*"
     r"CMake Error at README\.md:\d+ \(target_link_libraries\).*FileOperate::file_operat\b"),
    ("a cmake sample that links the library by its bare name", README,
     "PRIVATE FileOperate::file_operate", "PRIVATE file_operate",
     r"README\.md:\d+: the cmake blocks of README\.md.* do not build:.*FileOperate\.h"),
    # Every header under include/ and platform/, and the release notes.
    ("a source line in the log facility's header", LOG_HEADER, "name no source line.",
     "name no source line, as fixture_log.cpp:12 would.",
     r"platform/log/fixture_log\.h:1: the header names the source line fixture_log\.cpp:12"),
    ("a header moved out of platform/", LOG_HEADER, MOVED, "src/fixture_log.h",
     (r"platform/: no header in the tree",
      r"README\.md:\d+: names platform/log/fixture_log\.h, which is not in the tree")),
    ("a header renamed", LOG_HEADER, MOVED, "platform/log/log.h",
     r"README\.md:\d+: names platform/log/fixture_log\.h, which is not in the tree"),
    ("a source line in the release notes", NEWS, "version, with",
     "version (FileOperate.cpp:9), with",
     r"NEWS\.md:\d+: the text names the source line FileOperate\.cpp:9"),
    ("a link of the release notes to a missing file", NEWS, "(docs/guide.md)", "(docs/gide.md)",
     r"NEWS\.md:\d+: links to docs/gide\.md, which is not in the tree"),
]


def check(checker, source, arguments):
    done = subprocess.run([sys.executable, checker, "--source", source] + arguments,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def plant(tree, what, file, old, new):
    """Makes the case's edit in the copy: None, or why it cannot."""
    path = os.path.join(tree, file)
    if old is MOVED:
        os.makedirs(os.path.dirname(os.path.join(tree, new)), exist_ok=True)
        os.rename(path, os.path.join(tree, new))
        return None
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text.count(old) != 1:
        return f"{what}: {file} has {text.count(old)} copies of {old!r}, not one"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new))
    return None


def run_case(case, args, arguments):
    """None if the checker fails the case as it must; else what went wrong."""
    what, file, old, new, messages = case
    messages = (messages,) if isinstance(messages, str) else messages
    with tempfile.TemporaryDirectory(prefix="doc-checker-") as scratch:
        tree = os.path.join(scratch, "docs-tree")
        shutil.copytree(args.fixtures, tree)
        wrong = plant(tree, what, file, old, new)
        if wrong:
            return wrong
        status, said = check(args.checker, tree, arguments)
    if status != 1 or f" {len(messages)} drifted" not in said or not all(
            re.search(m, said, re.DOTALL) for m in messages):
        return (f"{what}: the checker must fail with {len(messages)} drift(s) matching "
                f"{messages!r}; it exited with {status} and said:\n{said}")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--checker", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--workers", type=int, default=4, help="cases checked at once")
    parser.add_argument("arguments", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="doc-checker-cache-") as cache:
        # The samples that a case leaves as they are are built once, for the agreeing set.
        arguments = [a for a in args.arguments if a != "--"] + ["--cache", cache]
        return check_all(args, arguments)


def check_all(args, arguments):
    status, said = check(args.checker, args.fixtures, arguments)
    if status == 77:
        print(said + "doc checker: skipped, the checker cannot run its samples here")
        return 77
    failures = []
    # Without a build to install, the cmake samples are skipped, and so are the cases of them.
    installs = "--build" in arguments
    agrees = AGREES.format(consumers=int(installs), skipped=int(not installs))
    if status != 0 or not re.search(agrees, said):
        failures.append(f"the agreeing set: the checker must pass it with {agrees!r}; it "
                        f"exited with {status} and said:\n{said}")
    cases = [c for c in CASES if installs or "the cmake blocks" not in str(c[4])]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.workers) as pool:
        results = list(pool.map(lambda case: run_case(case, args, arguments), cases))
    failures += [r for r in results if r]
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"doc checker: the agreeing set and {len(cases)} drifts, {len(failures)} wrong")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

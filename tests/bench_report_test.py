#!/usr/bin/env python3
"""Tests the benchmark report's sentences and a page's copies of the stored run (bench/report/):
the stored sentences are the ones the report writes from the stored tables, they follow a table
whose figure changes, the performance page is made of whole copies (so that a new run replaces
every one of them), and a copy made anew takes the stored file's changed figures and new rows.

Usage: bench_report_test.py --source DIR (the source tree).
"""

import argparse
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None


def report(*arguments):
    """Runs the report's entry point: its exit status and what it printed."""
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "bench", "bench_report.py")] +
                          list(arguments), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class StoredRun(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="bench-report-")
        self.ratios = os.path.join(SOURCE, "bench", "results", "ratios.md")

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def words_of(self, text):
        """The stored report `text` with its sentences written anew by the report."""
        path = os.path.join(self.scratch, "ratios.md")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        status, said = report("--words", path)
        self.assertEqual(status, 0, said)
        return read(path)

    def test_stored_sentences_are_those_the_report_writes_from_its_tables(self):
        self.assertEqual(self.words_of(read(self.ratios)), read(self.ratios))

    def test_sentences_follow_a_changed_table(self):
        # (the start of a row of the stored tables, with a figure in a group; the figure put in
        # its place; what a sentence then says, from the row's other groups)
        cases = [
            (r"\| \*\*WriteFile\*\* \| ([\d.]+) \| ([\d.]+) \|", "0.55",
             lambda m: f"`WriteFile` reaches 0.55 and {m.group(2)} of open/write/close on the disk"),
            (r"\| registered \| [\d.]+ us \| [\d.]+ us \| ([\d.]+) us \|", "999.9",
             lambda m: "to 999.9 us on plain"),
            (r"\| close_written \| ([\d.]+) us \|", "99.9",
             lambda m: "(`close_written`) takes 99.9 and"),
        ]
        stored = read(self.ratios)
        for pattern, figure, says in cases:
            with self.subTest(row=pattern):
                found = re.search(pattern, stored, re.MULTILINE)
                self.assertIsNotNone(found, "the stored run has no such row")
                row = found.group(0)
                changed = row[:found.start(1) - found.start(0)] + figure + row[
                    found.end(1) - found.start(0):]
                made = self.words_of(stored.replace(row, changed, 1))
                self.assertIn(says(found), made)
                self.assertNotIn(says(found), stored)

    def test_the_performance_page_is_made_of_whole_copies(self):
        # Each copy is a whole section (or file) of what it copies, so that the copies made anew
        # from the stored run are the page as it stands.
        path = os.path.join(self.scratch, "performance.md")
        shutil.copy(os.path.join(SOURCE, "docs", "performance.md"), path)
        status, said = report("--page", path)
        self.assertEqual(status, 0, said)
        self.assertIn("unchanged", said)
        self.assertEqual(read(path), read(os.path.join(SOURCE, "docs", "performance.md")))


def load_page():
    located = importlib.util.spec_from_file_location(
        "page", os.path.join(SOURCE, "bench", "report", "page.py"))
    module = importlib.util.module_from_spec(located)
    located.loader.exec_module(module)
    return module


STORED = """Run: a day.

### Steps

| step | ring |
|---|---|
| open | 9.0 us |
| write | 8.5 us |
| unlink | 7.0 us |

### In words

- The open takes 9.0 us.
"""
PAGE = """# Page

<!-- from bench/results/steps.md -->
### Steps

| step | ring |
|---|---|
| open | 9.5 us |
| write | 8.5 us |
<!-- end -->

Prose.

<!-- from bench/results/machine.txt -->
```text
kernel: 6.1
```
<!-- end -->
"""


class Copies(unittest.TestCase):
    def setUp(self):
        self.page = load_page()
        self.stored = {"bench/results/steps.md": STORED,
                       "bench/results/machine.txt": "kernel: 6.8\nstarted: now\n"}

    def made(self, text):
        return self.page.refresh(text, lambda name: self.stored[name])

    def test_a_copy_takes_the_changed_figures_and_new_rows_of_its_section(self):
        text, copies, problems = self.made(PAGE)
        self.assertEqual((copies, problems), (2, []))
        self.assertIn("| open | 9.0 us |\n| write | 8.5 us |\n| unlink | 7.0 us |\n<!-- end -->",
                      text)
        self.assertNotIn("In words", text)  # The next section is not the copy's.
        self.assertIn("```text\nkernel: 6.8\nstarted: now\n```\n<!-- end -->", text)
        self.assertEqual(self.made(text)[0], text)

    def test_a_copy_of_a_heading_that_the_stored_file_lost_is_left_and_named(self):
        self.stored["bench/results/steps.md"] = STORED.replace("### Steps", "### Step times")
        text, copies, problems = self.made(PAGE)
        self.assertEqual(copies, 1)
        self.assertEqual(len(problems), 1)
        self.assertIn("has no heading '### Steps'", problems[0])
        self.assertIn("| open | 9.5 us |", text)


def main():
    global SOURCE
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True)
    args, rest = parser.parse_known_args()
    SOURCE = os.path.abspath(args.source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

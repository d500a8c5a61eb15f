#!/usr/bin/env python3
"""Checks the samples in the documents against the code.

In README.md and docs/*.md:
- A fenced block whose info string starts with "console" is a sample session: each line that
  starts with "$ " is a command, and the lines after it, up to the next command, are exactly
  what it prints (standard output and standard error, as a terminal shows them). The commands
  of one block run in order with bash, in a fresh directory, with the built fileop first on
  PATH. Three placeholders stand for what must vary from run to run:
      <ms>      a time in milliseconds, such as 341.8 (with the spaces that align it)
      <MB/s>    a rate, such as 589.0 (likewise)
      <random>  the six random characters of a fresh directory's name (mkdtemp)
  Words after "console" name what the sample needs: "direct-steps", a build whose ring library
  runs every step as the plain system call (the default); "ring-steps", a build that runs every
  step on the ring (FILE_OPERATE_RING_STEPS=ON); "strace", strace(1) on a program
  without a sanitizer's runtime. --without WORD skips the samples that need WORD.
- A fenced "sh" block is a command to copy: a script it runs with bash must exist, and a
  configure preset it names must be in CMakePresets.json.
- The lines between "<!-- from PATH -->" and "<!-- end -->" are copied from the stored file
  PATH (a benchmark run): each line that is not blank and not a fence must be a line of PATH.
- A link to a file of the tree must find it, and a link to a heading must find the heading.

In those documents outside the console samples, and in the public headers and the log facility's
header, no text may name a source line ("FileOperate.cpp:202"): only a checked sample shows one.

Exit status: 0 when everything agrees, 1 when anything drifted (each drift is shown), 77 when
this kernel gives the service no io_uring rings, so that the samples cannot show what they show.
"""

import argparse
import difflib
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

PLACEHOLDERS = {
    "ms": r"[0-9]+\.[0-9]",
    "MB/s": r"[0-9]+\.[0-9]",
    "random": r"[A-Za-z0-9]{6}",
}
PLACEHOLDER = re.compile(r"( *)<(" + "|".join(re.escape(p) for p in PLACEHOLDERS) + r")>")
SOURCE_LINE = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\.(?:cpp|cc|c|h):[0-9]+\b")
FENCE = re.compile(r"^(```+|~~~+)(.*)$")
FROM = re.compile(r"^<!-- from (\S+) -->$")
END = "<!-- end -->"


class Block:
    def __init__(self, path, line, info, lines):
        self.path = path
        self.line = line  # Line number of the opening fence.
        self.words = info.split()
        self.lines = lines

    def where(self):
        return f"{self.path}:{self.line}"


def fenced_blocks(path, text):
    """The fenced blocks of a markdown text, and its lines outside them."""
    blocks, outside = [], []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            outside.append((i + 1, lines[i]))
            i += 1
            continue
        fence, info, start = m.group(1), m.group(2).strip(), i
        body = []
        i += 1
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        blocks.append(Block(path, start + 1, info, body))
        i += 1
    return blocks, outside


def session(block):
    """The commands of a console block, each with the output it shows."""
    steps = []
    for line in block.lines:
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            raise ValueError(f"{block.where()}: output before the first command: {line!r}")
    while steps and steps[-1][1] and not steps[-1][1][-1]:
        steps[-1][1].pop()  # Blank lines before the closing fence are not output.
    return [(command, "".join(l + "\n" for l in shown)) for command, shown in steps]


def pattern_of(expected):
    """A regular expression that matches `expected` exactly, but for its placeholders."""
    parts, at = [], 0
    for m in PLACEHOLDER.finditer(expected):
        parts.append(re.escape(expected[at:m.start()]))
        parts.append((" *" if m.group(1) else "") + PLACEHOLDERS[m.group(2)])
        at = m.end()
    parts.append(re.escape(expected[at:]))
    return re.compile("".join(parts), re.DOTALL)


def run(command, cwd, env):
    done = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    return done.stdout.decode("utf-8", "replace")


def check_console(block, env, problems):
    try:
        steps = session(block)
    except ValueError as e:
        problems.append(str(e))
        return
    with tempfile.TemporaryDirectory(prefix="doc-sample-") as scratch:
        for command, expected in steps:
            got = run(command, scratch, env)
            if not pattern_of(expected).fullmatch(got):
                # A shown line whose placeholders match the printed line counts as that line,
                # so that the difference shows only what drifted.
                shown, printed = expected.splitlines(), got.splitlines()
                shown = [p if i < len(printed) and pattern_of(s).fullmatch(p) else s
                         for i, (s, p) in enumerate(zip(shown, printed + [None] * len(shown)))]
                diff = difflib.unified_diff(shown, printed, "shown", "printed", lineterm="")
                problems.append(f"{block.where()}: `{command}` prints otherwise than shown:\n" +
                                "\n".join(diff))
                return


def check_sh(block, root, presets, problems):
    for line in block.lines:
        for script in re.findall(r"\bbash\s+(\S+\.sh)\b", line):
            if not os.path.isfile(os.path.join(root, script)):
                problems.append(f"{block.where()}: runs {script}, which is not in the tree")
        for preset in re.findall(r"--preset[ =](\S+)", line):
            if preset not in presets:
                problems.append(f"{block.where()}: names the preset {preset}, which "
                                "CMakePresets.json does not have")


def check_copies(path, text, root, problems):
    source = None
    for number, line in enumerate(text.split("\n"), 1):
        m = FROM.match(line.strip())
        if m:
            stored = os.path.join(root, m.group(1))
            if not os.path.isfile(stored):
                problems.append(f"{path}:{number}: {m.group(1)} is not in the tree")
                continue
            with open(stored, encoding="utf-8") as f:
                source = (m.group(1), set(f.read().split("\n")))
        elif line.strip() == END:
            source = None
        elif source and line.strip() and not FENCE.match(line) and line not in source[1]:
            problems.append(f"{path}:{number}: not a line of {source[0]}: {line}")


def slug(heading):
    """The anchor that a markdown renderer gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        blocks, outside = fenced_blocks(path, f.read())
    return {slug(line.lstrip("#")) for _, line in outside if line.startswith("#")}


def check_links(path, outside, root, problems):
    """Every link to a file of the tree names one that exists, and a heading in it."""
    for number, line in outside:
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"[a-z]+:", target):
                continue
            file, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(root, os.path.dirname(path), file or
                                                   os.path.basename(path)))
            if not os.path.exists(linked):
                problems.append(f"{path}:{number}: links to {file}, which is not in the tree")
            elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
                problems.append(f"{path}:{number}: links to #{anchor}, which "
                                f"{os.path.relpath(linked, root)} has no heading for")


def check_source_lines(path, numbered_lines, problems, what):
    for number, line in numbered_lines:
        for named in SOURCE_LINE.findall(line):
            problems.append(f"{path}:{number}: {what} names the source line {named}; "
                            "show it in a checked console sample or drop the number")


def rings_down(env):
    """True when the service cannot set up its rings here (its first call logs it)."""
    with tempfile.TemporaryDirectory(prefix="doc-sample-") as scratch:
        return "init ring failed" in run("fileop rm missing", scratch, env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--fileop", required=True, help="the built fileop")
    parser.add_argument("--without", action="append", default=[], metavar="WORD",
                        help="skip the console samples that need WORD")
    args = parser.parse_args()
    root = args.source

    env = dict(os.environ)
    env["PATH"] = os.path.dirname(os.path.abspath(args.fileop)) + os.pathsep + env["PATH"]
    env["LC_ALL"] = "C"
    env.pop("TMPDIR", None)  # Fresh directories under /tmp, as the samples show them.

    with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as f:
        presets = {p["name"] for p in json.load(f).get("configurePresets", [])}

    documents = [os.path.join(root, "README.md")] + sorted(
        glob.glob(os.path.join(root, "docs", "*.md")))
    headers = sorted(glob.glob(os.path.join(root, "include", "file_operate", "*.h"))) + [
        os.path.join(root, "platform", "file_op_log.h")]

    problems, consoles, skipped = [], [], []
    for path in documents:
        name = os.path.relpath(path, root)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        blocks, outside = fenced_blocks(name, text)
        check_copies(name, text, root, problems)
        check_links(name, outside, root, problems)
        check_source_lines(name, outside, problems, "the text")
        for block in blocks:
            kind = block.words[0] if block.words else ""
            if kind == "console":
                needs = set(block.words[1:])
                (skipped if needs & set(args.without) else consoles).append(block)
            else:
                check_source_lines(name, [(block.line + 1 + i, l) for i, l in
                                          enumerate(block.lines)], problems, "a sample")
            if kind == "sh":
                check_sh(block, root, presets, problems)
    for path in headers:
        with open(path, encoding="utf-8") as f:
            check_source_lines(os.path.relpath(path, root), enumerate(f.read().split("\n"), 1),
                               problems, "the header")

    if rings_down(env):
        for problem in problems:
            print(problem, file=sys.stderr)
        print("doc samples: console samples skipped, the service gets no io_uring rings here")
        return 1 if problems else 77
    for block in consoles:
        check_console(block, env, problems)
    for block in skipped:
        print(f"doc samples: {block.where()} skipped (needs {' '.join(block.words[1:])})")

    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"doc samples: {len(consoles)} console samples run, {len(skipped)} skipped, "
          f"{len(problems)} drifted")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

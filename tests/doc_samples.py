#!/usr/bin/env python3
"""Checks the samples in the documents against the code.

The documents are README.md, NEWS.md and every docs/**/*.md. Every fenced block in them (``` or
~~~, at any indentation) has an info string whose first word is one of the kinds below; a block
without an info string, of another kind, with a word that its kind does not know, or never
closed, is a drift, and so is a fence in a block quote (which this checker does not read). A
line that starts with "$ " (a prompt) outside a console block is a drift, and so is an #include
line in an sh, cmake or text block: a sample re-fenced as a kind that is not run or compiled
cannot drop out of the check.

  console [NEED...]   A sample session: each line that starts with "$ " is a command, and the
      lines after it, up to the next command, are exactly what it prints (standard output and
      standard error, as a terminal shows them). The commands of one block run in order with
      bash, in a fresh directory, with the built fileop first on PATH. Three placeholders stand
      for what must vary from run to run:
          <ms>      a time in milliseconds, such as 341.8 (with the spaces that align it)
          <MB/s>    a rate, such as 589.0 (likewise)
          <random>  the six random characters of a fresh directory's name (mkdtemp)
  cpp program [NEED...]   A whole C++ program (with main): compiled, linked against the built
      library and run in a fresh directory, on a terminal. If the next fenced block of the
      document is an "output" block (prose may stand between them), the program prints exactly
      its lines (standard output and standard error, placeholders as above); without one, it
      prints nothing. It must exit with status 0.
  cpp unit   A C++ translation unit without main (functions, a sink, a class): compiled and
      linked into a program against the built library, not run.
  cpp fragment   C++ statements: their #include lines are hoisted to the top and the rest
      becomes the body of a function that returns nothing; compiled and linked against the built
      library, not run. What the statements use beyond the headers they include, they declare.
  output   What the "cpp program" block before it prints; an output block that follows no
      program is a drift.
  sh   Commands to copy: a script it runs with bash must be in the tree, and a configure preset
      it names must be in CMakePresets.json.
  cmake   Lines of a consumer's CMakeLists.txt. The cmake blocks of one document, in order, make
      one project (after cmake_minimum_required and project(... LANGUAGES CXX); each target that
      they link or set but do not add is an executable of a small C++ file that calls the
      library), configured with CMAKE_PREFIX_PATH naming the build installed into a fresh prefix
      (--build), with the build's compiler and flags and CMake's developer warnings as errors,
      and built. Without --build they are skipped.
  text   A diagram or other plain text (not checked beyond the rules for every block).

The NEED words name what a console sample or a program needs: "direct-steps", a build whose
ring library runs every step as the plain system call (the default); "ring-steps", a build that
runs every step on the ring (FILE_OPERATE_RING_STEPS=ON); "strace", strace(1) on a program
without a sanitizer's runtime. --without NEED skips the samples that need it (they are listed as
skipped). Every C++ sample is compiled with the build's compiler and flags, -std=c++17 -Wall
-Wextra -Werror, and the library's include directories; errors name the document's lines.

The table tests/doc_samples.pins pins the number of blocks of each kind in each document, so
that a sample deleted or re-fenced fails too: a document that gains or loses a sample changes
its row in the same change, and a document without a row, or a row whose document is gone, is a
drift.

The lines between "<!-- from PATH -->" and "<!-- end -->" are an excerpt of the stored file PATH
(a benchmark run): their lines that are not blank and not a fence are, in the same order and
with none left out, a run of consecutive non-blank lines of PATH. Tables of one stored report
share header and separator lines (and some rows), so a weaker check (each line somewhere in
PATH, or in PATH's order with gaps) would let a table lose or swap rows, or take rows from the
next table; an excerpt that skips something is two excerpts.

A document that holds such an excerpt gives no figure of its own: outside its excerpts and
fenced blocks, a decimal number (0.91, 1.2x; not a version such as 1.1.0), a percentage or a
time (63 us, 2 ms) is a drift, whether or not a stored file holds it. A sentence with figures is
written by the benchmark report from its tables and copied as an excerpt; the page's own words
name the table's row and give no number, so that a new run cannot leave one standing.

A link to a file of the tree must find it, and a link to a heading must find the heading. A path
in a code span (`platform/zelkor/zelkor.h`) that starts with a directory of the tree (other than
a build directory, build*) must name a file or directory of the tree (`*` matches any name), so
that a file that moves takes the documents that name it along.

In those documents outside the console and output blocks, and in every header under include/
and platform/ (found by name, so that a header that moves stays checked; a tree with no header
in one of them is a drift), no text may name a source line ("FileOperate.cpp:202"): only a
checked sample shows one. That is all that the checker reads in a header.

Exit status: 0 when everything agrees, 1 when anything drifted (each drift is shown), 77 when
this kernel gives the service no io_uring rings, so that the samples cannot show what they show
(the C++ samples and cmake consumers are still built, and any other drift still fails), and
when no pseudo-terminal can be had for the programs, which run on one (no devpts mounted at
/dev/pts; the console samples still run).
"""

import argparse
import concurrent.futures
import difflib
import functools
import glob
import hashlib
import json
import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PLACEHOLDERS = {
    "ms": r"[0-9]+\.[0-9]",
    "MB/s": r"[0-9]+\.[0-9]",
    "random": r"[A-Za-z0-9]{6}",
}
PLACEHOLDER = re.compile(r"( *)<(" + "|".join(re.escape(p) for p in PLACEHOLDERS) + r")>")
SOURCE_LINE = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\.(?:cpp|cc|c|h):[0-9]+\b")
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")
QUOTED_FENCE = re.compile(r"^\s*>[>\s]*(`{3,}|~{3,})(.*)$")
PROMPT = re.compile(r"^\s*\$ ")
CODE_SPAN = re.compile(r"`([^`\s]+)`")
FROM = re.compile(r"^<!-- from (\S+) -->$")
END = "<!-- end -->"
# A figure in a document's own words: a decimal number that is no part of a version, a
# percentage, or a time.
PROSE_FIGURE = re.compile(r"(?<![\w.])(?:\d+\.\d+(?![.\d])(?:[-–]\d+(?:\.\d+)?)?x?|"
                          r"\d+ ?(?:%|[nuµm]s\b))")
INCLUDE = re.compile(r"^\s*#\s*include\b")

NEEDS = {"direct-steps", "ring-steps", "strace"}
CPP_FORMS = ("program", "unit", "fragment")
KINDS = ("console", "cpp", "output", "sh", "cmake", "text")
UNCHECKED = ("sh", "cmake", "text")  # Kinds that are neither run nor compiled.
PINS = os.path.join("tests", "doc_samples.pins")
PROGRAM_TIMEOUT = 60


class Block:
    def __init__(self, path, line, info, lines):
        self.path = path
        self.line = line  # Line number of the opening fence.
        self.words = info.split()
        self.kind = self.words[0] if self.words else ""
        self.lines = lines
        self.output = None  # A program's output block.

    def where(self):
        return f"{self.path}:{self.line}"

    def numbered(self):
        """The block's lines with their line numbers in the document."""
        return [(self.line + 1 + i, line) for i, line in enumerate(self.lines)]

    def needs(self):
        return set(self.words[1:]) & NEEDS

    def form(self):
        return self.words[1] if self.kind == "cpp" and len(self.words) > 1 else ""


def fenced_blocks(path, text, problems):
    """The fenced blocks of a markdown text, and its numbered lines outside them."""
    blocks, outside = [], []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        quoted = QUOTED_FENCE.match(lines[i])
        if quoted:
            problems.append(f"{path}:{i + 1}: a fence in a block quote, which the checker does "
                            "not read; take the block out of the quote")
            i += 1
            while i < len(lines):
                inner = QUOTED_FENCE.match(lines[i])
                i += 1
                if inner and inner.group(1).startswith(quoted.group(1)) and \
                        not inner.group(2).strip():
                    break  # Its closing fence.
            continue
        m = FENCE.match(lines[i])
        if not m:
            outside.append((i + 1, lines[i]))
            i += 1
            continue
        indent, fence, info, start = m.group(1), m.group(2), m.group(3).strip(), i
        body, closed = [], False
        i += 1
        while i < len(lines):
            inner = FENCE.match(lines[i])
            if inner and inner.group(2).startswith(fence[0] * len(fence)):
                if not inner.group(3).strip():
                    closed = True
                    break
                problems.append(f"{path}:{i + 1}: a fence with an info string inside the block "
                                f"opened at line {start + 1} (is its closing fence missing?)")
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        if not closed:
            problems.append(f"{path}:{start + 1}: the fenced block is never closed")
        blocks.append(Block(path, start + 1, info, body))
        i += 1
    return blocks, outside


def classify(blocks, problems):
    """Checks every block's info string and pairs each program with its output block."""
    previous = None
    for block in blocks:
        where, words = block.where(), block.words
        if not words:
            problems.append(f"{where}: a fenced block has no info string; give it one of: "
                            f"{', '.join(KINDS)}")
        elif block.kind not in KINDS:
            problems.append(f"{where}: unknown info string {' '.join(words)!r}; the kinds are "
                            f"{', '.join(KINDS)}")
        elif block.kind == "cpp" and block.form() not in CPP_FORMS:
            problems.append(f"{where}: a cpp block needs one of {', '.join(CPP_FORMS)} after "
                            f"'cpp', not {' '.join(words)!r}")
        else:
            known = {"console": NEEDS, "cpp": NEEDS if block.form() == "program" else set()}
            extra = words[2:] if block.kind == "cpp" else words[1:]
            unknown = [w for w in extra if w not in known.get(block.kind, set())]
            if unknown:
                problems.append(f"{where}: unknown word {unknown[0]!r} in the info string "
                                f"{' '.join(words)!r}")
            if block.kind == "output":
                if previous is None or previous.form() != "program" or previous.output:
                    problems.append(f"{where}: an output block that follows no cpp program")
                else:
                    previous.output = block
            check_misfenced(block, problems)
        previous = block


def check_misfenced(block, problems):
    """A session or C++ code in a block of a kind that would not run or compile it."""
    kind = block.kind
    for number, line in block.numbered():
        if kind != "console" and PROMPT.match(line):
            problems.append(f"{block.path}:{number}: a command (\"$ \") in the {kind} block at "
                            f"line {block.line}; a session is a console block")
            return
        if kind in UNCHECKED and INCLUDE.match(line):
            problems.append(f"{block.path}:{number}: an #include in the {kind} block at line "
                            f"{block.line}; C++ code is a cpp block")
            return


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
    if not steps:
        raise ValueError(f"{block.where()}: a console block without a command (\"$ \")")
    while steps and steps[-1][1] and not steps[-1][1][-1]:
        steps[-1][1].pop()  # Blank lines before the closing fence are not output.
    return [(command, shown_text(shown)) for command, shown in steps]


def shown_text(lines):
    return "".join(line + "\n" for line in lines)


def pattern_of(expected):
    """A regular expression that matches `expected` exactly, but for its placeholders."""
    parts, at = [], 0
    for m in PLACEHOLDER.finditer(expected):
        parts.append(re.escape(expected[at:m.start()]))
        parts.append((" *" if m.group(1) else "") + PLACEHOLDERS[m.group(2)])
        at = m.end()
    parts.append(re.escape(expected[at:]))
    return re.compile("".join(parts), re.DOTALL)


def difference(expected, got):
    """None if `got` is what `expected` shows; else what drifted, with the difference."""
    if pattern_of(expected).fullmatch(got):
        return None
    # A shown line whose placeholders match the printed line counts as that line, so that the
    # difference shows only what drifted.
    shown, printed = expected.splitlines(), got.splitlines()
    shown = [p if p is not None and pattern_of(s).fullmatch(p) else s
             for s, p in zip(shown, printed + [None] * len(shown))]
    ops = {tag for tag, *_ in difflib.SequenceMatcher(None, shown, printed).get_opcodes()}
    if ops <= {"equal", "insert"} and "insert" in ops:
        what = "prints lines that the sample does not show"
    elif ops <= {"equal", "delete"} and "delete" in ops:
        what = "does not print lines that the sample shows"
    else:
        what = "prints otherwise than shown"
    diff = difflib.unified_diff(shown, printed, "shown", "printed", lineterm="")
    return what + ":\n" + "\n".join(diff)


def run(command, cwd, env):
    done = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    return done.stdout.decode("utf-8", "replace")


def run_on_terminal(argv, cwd, env):
    """Runs a program with standard output and error on one terminal: its status and output."""
    master, slave = pty.openpty()
    try:
        child = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=slave,
                                 stderr=slave, start_new_session=True)
    finally:
        os.close(slave)
    chunks, deadline = [], time.monotonic() + PROGRAM_TIMEOUT
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                child.kill()
                chunks.append(f"\n(killed after {PROGRAM_TIMEOUT} s)\n".encode())
                break
            if not select.select([master], [], [], left)[0]:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the program and its children have closed the terminal.
                break
            if not data:
                break
            chunks.append(data)
    finally:
        os.close(master)
    status = child.wait()
    return status, b"".join(chunks).decode("utf-8", "replace").replace("\r\n", "\n")


def check_console(block, env, problems):
    try:
        steps = session(block)
    except ValueError as e:
        problems.append(str(e))
        return
    with tempfile.TemporaryDirectory(prefix="doc-sample-") as scratch:
        for command, expected in steps:
            drift = difference(expected, run(command, scratch, env))
            if drift:
                problems.append(f"{block.where()}: `{command}` {drift}")
                return


def cpp_source(block):
    """The translation unit of a C++ sample, its lines marked as the document's."""
    mark = f'#line {block.line + 1} "{block.path}"'
    if block.form() != "fragment":
        source = [mark] + block.lines
    else:
        # The #include lines go first; each leaves an empty line, so the numbers stay.
        source = []
        for i, line in enumerate(block.lines):
            if INCLUDE.match(line):
                source += [f'#line {block.line + 1 + i} "{block.path}"', line]
        source += ["void DocSample() {", mark]
        source += ["" if INCLUDE.match(line) else line for line in block.lines]
        source += ["}"]
    if block.form() != "program":
        source += ['#line 1 "(the checker\'s main)"', "int main() { return 0; }"]
    return "\n".join(source) + "\n"


class Cache:
    """What the checker built (a program, the drift of a sample that does not build), kept by
    everything that it was built from, in a directory that runs of the checker on one build share
    (--cache): the doc_checker test runs it on many copies of one document set. Without a
    directory nothing is kept."""

    def __init__(self, directory, library):
        self.directory = directory
        self.library = f"{os.path.abspath(library)} {os.stat(library).st_mtime_ns}"

    def path(self, parts, suffix):
        digest = hashlib.sha256("\0".join([self.library] + parts).encode()).hexdigest()
        return os.path.join(self.directory, digest + suffix)

    def recall(self, parts):
        """The drift kept for these parts ("" for none), or None when nothing is kept."""
        if not self.directory or not os.path.isfile(self.path(parts, ".drift")):
            return None
        with open(self.path(parts, ".drift"), encoding="utf-8") as f:
            return f.read()

    def keep(self, parts, drift, program=None):
        if not self.directory:
            return
        fd, kept = tempfile.mkstemp(dir=self.directory)
        os.close(fd)
        if program:  # This run runs its own copy; later runs run the kept one.
            os.remove(kept)
            try:
                os.link(program, kept)
            except OSError:  # Another file system.
                shutil.copy2(program, kept)
            os.replace(kept, self.path(parts, ".program"))
            fd, kept = tempfile.mkstemp(dir=self.directory)
            os.close(fd)
        with open(kept, "w", encoding="utf-8") as f:
            f.write(drift)
        os.replace(kept, self.path(parts, ".drift"))  # Last: the program is there before it.


class Builder:
    """Compiles and links as the build does: the compile with the C++ flags, then the link with
    them and the linker flags (which may name a sanitizer that the C++ flags narrow)."""

    def __init__(self, args, scratch, cache):
        self.flags = [args.cxx] + shlex.split(args.cxxflags)
        self.compile = self.flags + ["-std=c++17", "-Wall", "-Wextra", "-Werror"] + [
            f"-I{d}" for d in args.include if d]
        library = os.path.abspath(args.library)
        self.link = shlex.split(args.ldflags) + [library, f"-Wl,-rpath,{os.path.dirname(library)}"]
        self.scratch, self.cache = scratch, cache

    def build(self, number, block):
        """Compiles and links one sample: the program's path, or None with the drift."""
        parts = self.compile + self.link + [cpp_source(block)]
        kept = self.cache.recall(parts)
        if kept is not None:
            return (None, kept) if kept else (self.cache.path(parts, ".program"), None)
        source = os.path.join(self.scratch, f"sample{number}.cpp")
        program = os.path.join(self.scratch, f"sample{number}")
        with open(source, "w", encoding="utf-8") as f:
            f.write(parts[-1])
        for command in (self.compile + ["-c", source, "-o", program + ".o"],
                        self.flags + [program + ".o"] + self.link + ["-o", program]):
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=300)
            if done.returncode != 0:
                said = done.stdout.decode("utf-8", "replace").rstrip().split("\n")
                drift = (f"{block.where()}: the cpp {block.form()} does not build (compiled and "
                         f"linked against the built library):\n" + "\n".join(said[:40]))
                self.cache.keep(parts, drift)
                return None, drift
        self.cache.keep(parts, "", program)
        return program, None


def check_program(block, program, env, problems):
    with tempfile.TemporaryDirectory(prefix="doc-sample-") as scratch:
        status, got = run_on_terminal([program], scratch, env)
    if block.output:
        lines = list(block.output.lines)
        while lines and not lines[-1].strip():
            lines.pop()
        expected, shows = shown_text(lines), f"with its output block at {block.output.where()}"
    else:
        expected, shows = "", "with no output block after it"
    drift = difference(expected, got)
    if drift:
        problems.append(f"{block.where()}: the cpp program, {shows}, {drift}")
    if status != 0:
        problems.append(f"{block.where()}: the cpp program exits with status {status}")


def check_sh(block, root, presets, problems):
    for line in block.lines:
        for script in re.findall(r"\bbash\s+(\S+\.sh)\b", line):
            if not os.path.isfile(os.path.join(root, script)):
                problems.append(f"{block.where()}: runs {script}, which is not in the tree")
        for preset in re.findall(r"--preset[ =](\S+)", line):
            if preset not in presets:
                problems.append(f"{block.where()}: names the preset {preset}, which "
                                "CMakePresets.json does not have")


def check_excerpt(path, region, root, problems):
    """The copied lines are a run of consecutive non-blank lines of the stored file."""
    start, name, copied = region
    stored_path = os.path.join(root, name)
    if not os.path.isfile(stored_path):
        problems.append(f"{path}:{start}: {name} is not in the tree")
        return
    if not copied:
        problems.append(f"{path}:{start}: nothing is copied from {name}")
        return
    with open(stored_path, encoding="utf-8") as f:
        stored = [line.rstrip() for line in f.read().split("\n") if line.strip()]
    lines = [line for _, line in copied]
    # The place in the stored file that agrees with the longest head of the copy.
    best, at = 0, None
    for i in range(len(stored)):
        n = 0
        while n < len(lines) and i + n < len(stored) and stored[i + n] == lines[n]:
            n += 1
        if n > best:
            best, at = n, i
    if best == len(lines):
        return
    number, line = copied[best]
    if line not in stored:
        problems.append(f"{path}:{number}: not a line of {name}: {line}")
    else:
        follows = stored[at + best] if at + best < len(stored) else "(its end)"
        problems.append(f"{path}:{number}: the copy of {name} is not a run of its lines: "
                        f"after {lines[best - 1]!r} {name} has {follows!r}, the copy {line!r}")


def check_copies(path, text, root, problems):
    region = None  # (line of the "from" comment, stored file, [(number, copied line)]).
    for number, line in enumerate(text.split("\n"), 1):
        m = FROM.match(line.strip())
        if m:
            if region:
                problems.append(f"{path}:{region[0]}: the copy of {region[1]} has no "
                                f"{END} before the next copy")
            region = (number, m.group(1), [])
        elif line.strip() == END:
            if region:
                check_excerpt(path, region, root, problems)
            else:
                problems.append(f"{path}:{number}: {END} without a copy before it")
            region = None
        elif region and line.strip() and not FENCE.match(line):
            region[2].append((number, line.rstrip()))
    if region:
        problems.append(f"{path}:{region[0]}: the copy of {region[1]} never ends ({END})")


def check_prose_figures(path, text, outside, problems):
    """A document with excerpts of stored files gives no figure outside them."""
    copied, inside = set(), None
    for number, line in enumerate(text.split("\n"), 1):
        if FROM.match(line.strip()):
            inside = True
        if inside:
            copied.add(number)
        if line.strip() == END:
            inside = False
    if not copied:
        return
    for number, line in outside:
        if number in copied:
            continue
        for figure in PROSE_FIGURE.findall(line):
            problems.append(f"{path}:{number}: the text gives the figure {figure.strip()!r}, "
                            "which the next stored run would leave standing; copy the sentence "
                            f"that the report writes (<!-- from PATH --> ... {END}), or name the "
                            "table's row without the number")


def slug(heading):
    """The anchor that a markdown renderer gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


@functools.lru_cache(maxsize=None)
def anchors(path):
    with open(path, encoding="utf-8") as f:
        blocks, outside = fenced_blocks(path, f.read(), [])
    return {slug(line.lstrip("#")) for _, line in outside if line.startswith("#")}


LINK = re.compile(r"\]\(([^)\s]+)\)|^\s*\[[^\]]+\]:\s*(\S+)")


def check_links(path, outside, root, problems):
    """Every link to a file of the tree names one that exists, and a heading in it."""
    for number, line in outside:
        for m in LINK.finditer(line):
            target = m.group(1) or m.group(2)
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


def check_paths(path, outside, tops, root, problems):
    """Every path in a code span that starts with a directory of the tree names what is there."""
    for number, line in outside:
        for span in CODE_SPAN.findall(line):
            if span.split("/")[0] in tops and not glob.glob(os.path.join(root, span)):
                problems.append(f"{path}:{number}: names {span}, which is not in the tree")


def tree_directories(root):
    """The top directories of the tree whose paths the documents name: not the build's."""
    return {name for name in os.listdir(root)
            if os.path.isdir(os.path.join(root, name)) and not name.startswith("build")}


def headers_of(root, problems):
    """Every header under include/ and platform/; a tree with none in one of them drifted."""
    headers = []
    for top in ("include", "platform"):
        found = sorted(glob.glob(os.path.join(root, top, "**", "*.h"), recursive=True))
        if not found:
            problems.append(f"{top}/: no header in the tree; the checker reads every header "
                            "under include/ and platform/ for source lines")
        headers += found
    return headers


def read_pins(root, problems):
    """The pinned counts of the pins table: {document: (its line, {kind: count})}, or None
    when the table is missing or has no head row."""
    path = os.path.join(root, PINS)
    if not os.path.isfile(path):
        problems.append(f"{PINS} is not in the tree; it pins the samples of each document")
        return None
    rows, kinds = {}, None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#")[0].split()
            if not words:
                continue
            if kinds is None:
                kinds = words[1:]
                if words[0] != "document" or sorted(kinds) != sorted(KINDS):
                    problems.append(f"{PINS}:{number}: the head row is \"document\" and the "
                                    f"kinds {' '.join(KINDS)}")
                    return None
            elif len(words) != len(kinds) + 1 or not all(w.isdigit() for w in words[1:]):
                problems.append(f"{PINS}:{number}: a row is a document and {len(kinds)} counts")
            elif words[0] in rows:
                problems.append(f"{PINS}:{number}: a second row for {words[0]}")
            else:
                rows[words[0]] = (number, dict(zip(kinds, map(int, words[1:]))))
    if kinds is None:
        problems.append(f"{PINS}: no head row (\"document\" and the kinds {' '.join(KINDS)})")
        return None
    return rows


def check_pins(held, rows, problems):
    """Each document holds the blocks that its row pins; held: {document: {kind: count}}."""
    def listed(counts, kinds):
        return ", ".join(f"{counts.get(k, 0)} {k}" for k in kinds)
    for name, counts in held.items():
        if name not in rows:
            problems.append(f"{name}: no row in {PINS}, which pins the blocks of each document "
                            f"by kind; it holds {listed(counts, KINDS)}")
            continue
        number, pinned = rows.pop(name)
        differ = [k for k in KINDS if counts.get(k, 0) != pinned[k]]
        if differ:
            problems.append(f"{name}: holds {listed(counts, differ)} blocks, but {PINS}:{number} "
                            f"pins {listed(pinned, differ)}: a sample was deleted or re-fenced, "
                            "or one was added without changing its pin")
    for name, (number, _) in rows.items():
        problems.append(f"{PINS}:{number}: pins {name}, which is not among the documents")


CONSUMER_MAIN = """#include "file_operate/FileOperate.h"

int main() { return FileOperate::GetInstance().FileExists("/") ? 0 : 1; }
"""
TARGET_USED = re.compile(r"\b(?:target_[a-z_]+|set_target_properties)\(\s*([\w.+-]+)")
TARGET_ADDED = re.compile(r"\badd_(?:executable|library)\(\s*([\w.+-]+)")
CMAKE_LINE = re.compile(r"(?:\S*/)?CMakeLists\.txt:([0-9]+)")


class Consumer:
    """Configures and builds the cmake blocks of one document as a consumer's project against
    the build installed into a prefix, with the build's compiler and flags."""

    def __init__(self, args, scratch, cache):
        self.cmake, self.scratch, self.cache = args.cmake, scratch, cache
        self.build_tree = os.path.abspath(args.build)
        self.prefix = os.path.join(scratch, "prefix")
        self.installed, self.lock = None, threading.Lock()  # Installed when first needed.
        self.flags = [f"-DCMAKE_CXX_COMPILER={args.cxx}", f"-DCMAKE_CXX_FLAGS={args.cxxflags}",
                      f"-DCMAKE_EXE_LINKER_FLAGS={args.ldflags}"]

    def project(self, blocks):
        """The consumer's CMakeLists.txt, and the document's place of each of its lines."""
        lines = ["cmake_minimum_required(VERSION ${CMAKE_VERSION})",
                 "project(doc_consumer LANGUAGES CXX)"]
        text = "\n".join(line.split("#")[0] for block in blocks for line in block.lines)
        added = set(TARGET_ADDED.findall(text))
        for name in dict.fromkeys(TARGET_USED.findall(text)):
            if name not in added:
                lines.append(f"add_executable({name} main.cpp)")
        where = {}
        for block in blocks:
            for number, line in block.numbered():
                lines.append(line)
                where[len(lines)] = f"{block.path}:{number}"
        return "\n".join(lines) + "\n", where

    def build(self, number, blocks):
        """None if the blocks configure and build; else the drift."""
        text, where = self.project(blocks)
        parts = [self.cmake, self.build_tree, text, json.dumps(where)] + self.flags
        kept = self.cache.recall(parts)
        if kept is not None:
            return kept or None
        drift = self.configure_and_build(number, blocks, text, where)
        self.cache.keep(parts, drift or "")
        return drift

    def install(self):
        """Installs the build into the prefix, once: None, or the drift."""
        with self.lock:
            if self.installed is None:
                done = subprocess.run([self.cmake, "--install", self.build_tree, "--prefix",
                                       self.prefix], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      timeout=300)
                self.installed = "" if done.returncode == 0 else (
                    f"the build {self.build_tree} does not install, so no cmake sample can be "
                    "configured against it:\n" + done.stdout.decode("utf-8", "replace").rstrip())
            return self.installed or None

    def configure_and_build(self, number, blocks, text, where):
        failed = self.install()
        if failed:
            return failed
        source = os.path.join(self.scratch, f"consumer{number}")
        binary = os.path.join(source, "build")
        os.makedirs(source)
        for name, content in (("CMakeLists.txt", text), ("main.cpp", CONSUMER_MAIN)):
            with open(os.path.join(source, name), "w", encoding="utf-8") as f:
                f.write(content)
        configure = [self.cmake, "-S", source, "-B", binary, "-Werror=dev", "-Werror=deprecated",
                     f"-DCMAKE_PREFIX_PATH={self.prefix}"] + self.flags
        for step, command in (("configure", configure), ("build", [self.cmake, "--build", binary])):
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=300)
            if done.returncode != 0:
                said = CMAKE_LINE.sub(lambda m: where.get(int(m.group(1)), m.group(0)),
                                      done.stdout.decode("utf-8", "replace"))
                said = re.sub(r"\n{3,}", "\n\n", "\n".join(
                    line for line in said.rstrip().split("\n")
                    if not line.startswith(("-- ", "See also ")))).split("\n")
                return (f"{blocks[0].where()}: the cmake blocks of {blocks[0].path}, as a "
                        f"consumer's CMakeLists.txt against the installed build, do not {step}:\n"
                        + "\n".join(said[:40]))
        return None


class Samples:
    """The documents and headers of the tree, checked as they are read; what is left to run."""

    def __init__(self, root, args, problems):
        self.consoles, self.programs, self.cpps, self.cmakes, self.skipped = [], [], [], [], []
        presets = set()
        if os.path.isfile(os.path.join(root, "CMakePresets.json")):
            with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as f:
                presets = {p["name"] for p in json.load(f).get("configurePresets", [])}
        documents = [os.path.join(root, name) for name in ("README.md", "NEWS.md")
                     if os.path.isfile(os.path.join(root, name))] + sorted(
            glob.glob(os.path.join(root, "docs", "**", "*.md"), recursive=True))
        rows, held, tops = read_pins(root, problems), {}, tree_directories(root)
        for path in documents:
            name = os.path.relpath(path, root)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            blocks, outside = fenced_blocks(name, text, problems)
            classify(blocks, problems)
            check_copies(name, text, root, problems)
            check_prose_figures(name, text, outside, problems)
            check_links(name, outside, root, problems)
            check_paths(name, outside, tops, root, problems)
            check_source_lines(name, outside, problems, "the text")
            held[name] = {k: sum(b.kind == k for b in blocks) for k in KINDS}
            for block in blocks:
                self.take(block, root, presets, args, problems)
            cmakes = [b for b in blocks if b.kind == "cmake"]
            if cmakes and args.build:
                self.cmakes.append(cmakes)
            elif cmakes:
                self.skipped += [(b, "a cmake block needs --build") for b in cmakes]
        if rows is not None:
            check_pins(held, rows, problems)
        for path in headers_of(root, problems):
            with open(path, encoding="utf-8") as f:
                check_source_lines(os.path.relpath(path, root),
                                   enumerate(f.read().split("\n"), 1), problems, "the header")

    def take(self, block, root, presets, args, problems):
        """Checks what can be checked of one block as it stands; keeps what is to be run."""
        if block.kind not in ("console", "output"):
            check_source_lines(block.path, block.numbered(), problems, "a sample")
        if block.kind == "sh":
            check_sh(block, root, presets, problems)
        elif block.kind == "cpp" and block.form() in CPP_FORMS:
            self.cpps.append(block)
        if block.kind == "console" or block.form() == "program":
            if block.needs() & set(args.without):
                self.skipped.append((block, f"needs {' '.join(sorted(block.needs()))}"))
            elif block.kind == "console":
                self.consoles.append(block)
            else:
                self.programs.append(block)


def terminal_missing():
    """Why no pseudo-terminal can be had here (no devpts at /dev/pts), or None."""
    try:
        master, slave = pty.openpty()
    except OSError as e:
        return str(e)
    os.close(master)
    os.close(slave)
    return None


def rings_down(env):
    """True when the service cannot set up its rings here (its first call logs it)."""
    with tempfile.TemporaryDirectory(prefix="doc-sample-") as scratch:
        return "init ring failed" in run("fileop rm missing", scratch, env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--fileop", required=True, help="the built fileop")
    parser.add_argument("--cxx", required=True, help="the build's C++ compiler")
    parser.add_argument("--cxxflags", default="", help="the build's C++ flags (one string)")
    parser.add_argument("--ldflags", default="", help="the build's linker flags for programs")
    parser.add_argument("--include", action="append", default=[], metavar="DIR",
                        help="an include directory of the library")
    parser.add_argument("--library", required=True, help="the built shared library")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                        help="C++ samples compiled at once")
    parser.add_argument("--build", help="the build tree, installed into a fresh prefix for the "
                        "cmake samples (without it they are skipped)")
    parser.add_argument("--cmake", default="cmake", help="the cmake that configures them")
    parser.add_argument("--cache", metavar="DIR", help="keep what is built in DIR, for other "
                        "runs on the same build (see Cache)")
    parser.add_argument("--without", action="append", default=[], metavar="NEED",
                        choices=sorted(NEEDS), help="skip the samples that need NEED")
    args = parser.parse_args()

    env = dict(os.environ)
    env["PATH"] = os.path.dirname(os.path.abspath(args.fileop)) + os.pathsep + env["PATH"]
    env["LC_ALL"] = "C"
    env.pop("TMPDIR", None)  # Fresh directories under /tmp, as the samples show them.

    problems = []
    samples = Samples(args.source, args, problems)
    with tempfile.TemporaryDirectory(prefix="doc-cpp-") as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        cache = Cache(args.cache, args.library)
        builder = Builder(args, scratch, cache)
        builds = {id(b): pool.submit(builder.build, n, b) for n, b in enumerate(samples.cpps)}
        consumer = Consumer(args, scratch, cache) if samples.cmakes else None
        consumers = [pool.submit(consumer.build, n, blocks)
                     for n, blocks in enumerate(samples.cmakes)]
        down = rings_down(env)
        if not down:
            for block in samples.consoles:
                check_console(block, env, problems)
        built, ran = {}, 0
        for block in samples.cpps:
            program, drift = builds[id(block)].result()
            if drift:
                problems.append(drift)
            built[id(block)] = program
        problems += [drift for drift in (c.result() for c in consumers) if drift]
        no_terminal = terminal_missing() if samples.programs and not down else None
        for block in samples.programs if not down and not no_terminal else []:
            if built[id(block)]:
                check_program(block, built[id(block)], env, problems)
                ran += 1

    for problem in problems:
        print(problem, file=sys.stderr)
    cpps, cmakes = f"{len(samples.cpps)} C++ samples", f"{len(consumers)} cmake consumers"
    if down:
        print(f"doc samples: {cpps} and {cmakes} built; console samples and programs skipped, "
              f"the service gets no io_uring rings here; {len(problems)} drifted")
        return 1 if problems else 77
    for block, why in samples.skipped:
        print(f"doc samples: {block.where()} skipped ({why})")
    if no_terminal:
        print(f"doc samples: {len(samples.consoles)} console samples run, {cpps} built, "
              f"{cmakes} built; the {len(samples.programs)} programs skipped, they run on a "
              f"terminal and there is no pseudo-terminal here ({no_terminal}); "
              f"{len(problems)} drifted")
        return 1 if problems else 77
    print(f"doc samples: {len(samples.consoles)} console samples run, {cpps} built, {ran} "
          f"programs run, {cmakes} built, {len(samples.skipped)} samples skipped, "
          f"{len(problems)} drifted")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks the samples in the documents against the code.

The documents are README.md and every docs/**/*.md. Every fenced block in them (``` or ~~~, at
any indentation) has an info string whose first word is one of the kinds below; a block without
an info string, of another kind, with a word that its kind does not know, or never closed, is a
drift. So no sample can drop out of the check by a changed fence.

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
  cmake   CMake lines to copy (not checked beyond the rules for every block).
  text   A diagram or other plain text (likewise).

The NEED words name what a console sample or a program needs: "direct-steps", a build whose
ring library runs every step as the plain system call (the default); "ring-steps", a build that
runs every step on the ring (FILE_OPERATE_RING_STEPS=ON); "strace", strace(1) on a program
without a sanitizer's runtime. --without NEED skips the samples that need it (they are listed as
skipped). Every C++ sample is compiled with the build's compiler and flags, -std=c++17 -Wall
-Wextra -Werror, and the library's include directories; errors name the document's lines.

The lines between "<!-- from PATH -->" and "<!-- end -->" are an excerpt of the stored file PATH
(a benchmark run): their lines that are not blank and not a fence are, in the same order and
with none left out, a run of consecutive non-blank lines of PATH. Tables of one stored report
share header and separator lines (and some rows), so a weaker check (each line somewhere in
PATH, or in PATH's order with gaps) would let a table lose or swap rows, or take rows from the
next table; an excerpt that skips something is two excerpts.

A link to a file of the tree must find it, and a link to a heading must find the heading.

In those documents outside the console and output blocks, and in the public headers and the log
facility's header, no text may name a source line ("FileOperate.cpp:202"): only a checked sample
shows one.

Exit status: 0 when everything agrees, 1 when anything drifted (each drift is shown), 77 when
this kernel gives the service no io_uring rings, so that the samples cannot show what they show
(the C++ samples are still built, and any other drift still fails).
"""

import argparse
import concurrent.futures
import difflib
import functools
import glob
import json
import os
import pty
import re
import select
import shlex
import subprocess
import sys
import tempfile
import time

PLACEHOLDERS = {
    "ms": r"[0-9]+\.[0-9]",
    "MB/s": r"[0-9]+\.[0-9]",
    "random": r"[A-Za-z0-9]{6}",
}
PLACEHOLDER = re.compile(r"( *)<(" + "|".join(re.escape(p) for p in PLACEHOLDERS) + r")>")
SOURCE_LINE = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\.(?:cpp|cc|c|h):[0-9]+\b")
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")
FROM = re.compile(r"^<!-- from (\S+) -->$")
END = "<!-- end -->"
INCLUDE = re.compile(r"^\s*#\s*include\b")

NEEDS = {"direct-steps", "ring-steps", "strace"}
CPP_FORMS = ("program", "unit", "fragment")
KINDS = ("console", "cpp", "output", "sh", "cmake", "text")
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
        previous = block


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


class Builder:
    """Compiles and links as the build does: the compile with the C++ flags, then the link with
    them and the linker flags (which may name a sanitizer that the C++ flags narrow)."""

    def __init__(self, args, scratch):
        self.flags = [args.cxx] + shlex.split(args.cxxflags)
        self.compile = self.flags + ["-std=c++17", "-Wall", "-Wextra", "-Werror"] + [
            f"-I{d}" for d in args.include if d]
        library = os.path.abspath(args.library)
        self.link = shlex.split(args.ldflags) + [library, f"-Wl,-rpath,{os.path.dirname(library)}"]
        self.scratch = scratch

    def build(self, number, block):
        """Compiles and links one sample: the program's path, or None with the drift."""
        source = os.path.join(self.scratch, f"sample{number}.cpp")
        program = os.path.join(self.scratch, f"sample{number}")
        with open(source, "w", encoding="utf-8") as f:
            f.write(cpp_source(block))
        for command in (self.compile + ["-c", source, "-o", program + ".o"],
                        self.flags + [program + ".o"] + self.link + ["-o", program]):
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=300)
            if done.returncode != 0:
                said = done.stdout.decode("utf-8", "replace").rstrip().split("\n")
                return None, (f"{block.where()}: the cpp {block.form()} does not build "
                              f"(compiled and linked against the built library):\n" +
                              "\n".join(said[:40]))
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
    parser.add_argument("--without", action="append", default=[], metavar="NEED",
                        choices=sorted(NEEDS), help="skip the samples that need NEED")
    args = parser.parse_args()
    root = args.source

    env = dict(os.environ)
    env["PATH"] = os.path.dirname(os.path.abspath(args.fileop)) + os.pathsep + env["PATH"]
    env["LC_ALL"] = "C"
    env.pop("TMPDIR", None)  # Fresh directories under /tmp, as the samples show them.

    presets = set()
    if os.path.isfile(os.path.join(root, "CMakePresets.json")):
        with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as f:
            presets = {p["name"] for p in json.load(f).get("configurePresets", [])}

    documents = [os.path.join(root, "README.md")] + sorted(
        glob.glob(os.path.join(root, "docs", "**", "*.md"), recursive=True))
    headers = sorted(glob.glob(os.path.join(root, "include", "file_operate", "*.h"))) + [
        p for p in [os.path.join(root, "platform", "file_op_log.h")] if os.path.isfile(p)]

    problems, consoles, programs, cpps, skipped = [], [], [], [], []
    for path in documents:
        name = os.path.relpath(path, root)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        blocks, outside = fenced_blocks(name, text, problems)
        classify(blocks, problems)
        check_copies(name, text, root, problems)
        check_links(name, outside, root, problems)
        check_source_lines(name, outside, problems, "the text")
        for block in blocks:
            if block.kind not in ("console", "output"):
                check_source_lines(name, [(block.line + 1 + i, l) for i, l in
                                          enumerate(block.lines)], problems, "a sample")
            if block.kind == "sh":
                check_sh(block, root, presets, problems)
            elif block.kind == "cpp" and block.form() in CPP_FORMS:
                cpps.append(block)
            if block.kind == "console" or block.form() == "program":
                if block.needs() & set(args.without):
                    skipped.append(block)
                elif block.kind == "console":
                    consoles.append(block)
                else:
                    programs.append(block)
    for path in headers:
        with open(path, encoding="utf-8") as f:
            check_source_lines(os.path.relpath(path, root), enumerate(f.read().split("\n"), 1),
                               problems, "the header")

    with tempfile.TemporaryDirectory(prefix="doc-cpp-") as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        builder = Builder(args, scratch)
        builds = {id(b): pool.submit(builder.build, n, b) for n, b in enumerate(cpps)}
        down = rings_down(env)
        if not down:
            for block in consoles:
                check_console(block, env, problems)
        built, ran = {}, 0
        for block in cpps:
            program, drift = builds[id(block)].result()
            if drift:
                problems.append(drift)
            built[id(block)] = program
        for block in programs if not down else []:
            if built[id(block)]:
                check_program(block, built[id(block)], env, problems)
                ran += 1

    for problem in problems:
        print(problem, file=sys.stderr)
    if down:
        print(f"doc samples: {len(cpps)} C++ samples built; console samples and programs "
              f"skipped, the service gets no io_uring rings here; {len(problems)} drifted")
        return 1 if problems else 77
    for block in skipped:
        print(f"doc samples: {block.where()} skipped (needs {' '.join(sorted(block.needs()))})")
    print(f"doc samples: {len(consoles)} console samples run, {len(cpps)} C++ samples built, "
          f"{ran} programs run, {len(skipped)} samples skipped, "
          f"{len(problems)} drifted")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

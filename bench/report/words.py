"""The sentences that a page says about a run, written from the report's own tables: each
figure of a sentence is a cell of a table above it, as the table prints it, so that no sentence
can say what its table does not. Where a sentence needs a cell that the run lacks, it and the
rest of its section are left out, and standard error says so."""
import re
import sys

# The sections of these sentences, in the order of the report.
DEFAULT_ROUTE = "### What the run shows: the default route"
REGISTERED = "### What the run shows: registered buffers"
STEPS = "### What the run shows: the steps on the ring"
RING_ROUTE = "### What the run shows: the ring route"
HEADINGS = (DEFAULT_ROUTE, REGISTERED, STEPS, RING_ROUTE)
VALUE = re.compile(r"^(\d+(?:\.\d+)?)( us| ms)?$")
SIZE = re.compile(r"_(\d+)([km])$")
SMALL_STEP = 64 << 10  # The largest step that the line under the set-up tables weighs.


class Missing(Exception):
    """A cell that a sentence needs is not in the tables."""


class Figure:
    """A figure of a cell, as the table prints it, and its value (times in microseconds)."""

    def __init__(self, text):
        found = VALUE.match(text)
        if not found:
            raise Missing(text)
        self.text = text
        self.value = float(found.group(1)) * (1000 if found.group(2) == " ms" else 1)

    def __str__(self):
        return self.text


def span(figures):
    """"a to b" over some figures, or the one figure when they are all the same."""
    if not figures:
        raise Missing("every figure of a range")
    low, high = min(figures, key=lambda f: f.value), max(figures, key=lambda f: f.value)
    return str(low) if low.text == high.text else f"{low} to {high}"


def bare(figure):
    """A time without its unit, where the unit follows once for several."""
    return figure.text.rsplit(" ", 1)[0]


class Tables:
    """The tables of a report, each with its section (its heading without "### "), its block (the
    bold line above it, "" before the first) and its rows, each a dict of header -> cell."""

    def __init__(self, text):
        self.found = []  # (section, block, header, rows)
        section, block, header = "", "", None
        for line in text.split("\n"):
            if line.startswith("### "):
                section, block = line[4:], ""
            elif line.startswith("**") and line.endswith("**"):
                block = line.strip("*")
            if not line.startswith("|"):
                header = None
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if header is None:
                header = cells
                self.found.append((section, block, header, []))
            elif not line.startswith("|---"):
                self.found[-1][3].append(dict(zip(header, cells)))

    def rows(self, section, block=None, column=None):
        """The rows of the first table of the section that starts with `section`, in `block`
        (any, for None), that has `column` (any, for None)."""
        for name, at, header, rows in self.found:
            if name.startswith(section) and block in (None, at) and column in [None] + header:
                return rows
        raise Missing(f"{section} {block or ''} {column or ''}")

    def where(self, section, block, match, column, part=0):
        """A figure in `column` of the row whose cells are those of `match` (header -> cell):
        the cell's own (part 0) or the one in its brackets (part 1)."""
        for row in self.rows(section, block, column):
            if all(row.get(k) == v for k, v in match.items()):
                found = re.match(r"^(.*?)(?: \((.*)\))?$", row[column])
                return Figure((found.group(1) if part == 0 else found.group(2)) or "")
        raise Missing(f"{section} {block or ''} {match} {column}")

    def cell(self, section, block, label, column, part=0):
        """A figure of the row whose first cell is `label`."""
        header = next(iter(self.rows(section, block, column)[0]), None)
        return self.where(section, block, {header: label}, column, part)


def step_bytes(step):
    size = SIZE.search(step)
    return int(size.group(1)) << (10 if size.group(2) == "k" else 20) if size else 0


def to_worker(tables, step, fs):
    """Whether the step went to an io-wq worker on the plain ring (it waited once per step)."""
    try:
        return tables.cell("Ring set-ups", None, step, f"{fs}, plain").value >= 0.5
    except Missing:
        return False


def setup_cells(tables, steps, setups, fs):
    """The ratios in brackets of the set-up tables at `steps` and `setups`, on `fs`."""
    cells = []
    for step in steps:
        for setup in setups:
            try:
                cells.append(tables.cell("Ring set-ups", fs, step, setup, part=1))
            except Missing:
                pass  # Not measured for this set-up ("—").
    return cells


def default_route(tables):
    def write(fs, size):
        return tables.cell("Whole-file writes", f"{fs}, fresh names", "**WriteFile**", size)

    def own(fs, size):
        return tables.cell("The library's own cost", "", fs, size)

    yield (f"- 4 KiB and 64 KiB files, fresh names: `WriteFile` reaches {write('disk', '4 KiB')} "
           f"and {write('disk', '64 KiB')} of open/write/close on the disk, "
           f"{write('tmpfs', '4 KiB')} and {write('tmpfs', '64 KiB')} on tmpfs; against "
           f"`sendfile` from the same descriptor {own('disk', '4 KiB')} and "
           f"{own('disk', '64 KiB')} on the disk, {own('tmpfs', '4 KiB')} and "
           f"{own('tmpfs', '64 KiB')} on tmpfs.")
    below, cells, most = 0, 0, None
    for fs in ("disk", "tmpfs"):
        for mode in ("fresh names", "rewriting one path"):
            for size in ("1 MiB", "16 MiB", "64 MiB"):
                block = f"{fs}, {mode}"
                ours = tables.cell("Whole-file writes", block, "**WriteFile**", size)
                fed = max((tables.cell("Whole-file writes", block, m, size)
                           for m in ("sendfile", "splice_pair")), key=lambda f: f.value)
                cells += 1
                if ours.value < fed.value:
                    below += 1
                    gap = round(fed.value - ours.value, 2)
                    most = gap if most is None else max(most, gap)
    yield (f"- 1 to 64 MiB, both file systems, fresh names and rewrites ({cells} cells): "
           f"`WriteFile` lies below the better of `sendfile` and `splice_pair` in {below}" +
           (f", by at most {most:.2f}" if below else "") + ".")
    fed = [max((tables.cell("Whole-file writes", "disk, fresh names", m, size)
                for m in ("sendfile", "splice_pair")), key=lambda f: f.value)
           for size in ("16 MiB", "64 MiB")]
    yield (f"- Fresh names of the disk at 16 and 64 MiB: `WriteFile` reaches "
           f"{write('disk', '16 MiB')} and {write('disk', '64 MiB')} of open/write/close, the "
           f"better descriptor-fed baseline {fed[0]} and {fed[1]}.")
    ours, pairs = [], []
    for fs in ("disk", "tmpfs"):
        for size in ("1 MiB", "16 MiB"):
            for method, into in (("WriteFile", ours), ("splice_pair", pairs)):
                into.append(tables.where("Threads writing", fs, {"size": size, "method": method},
                                         "8 threads", part=1))
    gap = max(abs(a.value - b.value) for a, b in zip(ours, pairs))
    yield (f"- 8 threads: `WriteFile` reaches {ours[0]} and {ours[1]} of open/write/close at 1 "
           f"and 16 MiB on the disk, {ours[2]} and {ours[3]} on tmpfs; a splice pair of each "
           f"thread's own {', '.join(map(str, pairs[:3]))} and {pairs[3]}, the two at most "
           f"{gap:.2f} apart.")

    def latency(method, column):
        return tables.cell("A 4 KiB write beside", "", method, column)

    yield (f"- A 4 KiB `WriteFile` beside a writer of 64 MiB files: its p99 is "
           f"{latency('ratio', 'p99')} of the plain calls' ({bare(latency('WriteFile', 'p99'))} "
           f"against {latency('open/write/close', 'p99')}), its median "
           f"{latency('ratio', 'median')} ({bare(latency('WriteFile', 'median'))} against "
           f"{latency('open/write/close', 'median')}).")

    def removal(fs):
        return tables.where("RemoveFile and CreateDirectories", "",
                            {"operation": "RemoveFile vs unlink", "file system": fs}, "ratio")

    yield (f"- `RemoveFile` against `unlink`: {removal('disk')} on the disk, {removal('tmpfs')} "
           "on tmpfs.")


def registered(tables):
    def write(fs, method, size):
        return tables.cell("Whole-file writes", f"{fs}, fresh names", f"**{method}**", size)

    larger = ("64 KiB", "1 MiB", "16 MiB", "64 MiB")
    yield ("- One thread, fresh names: `WriteFile` from a registered buffer reaches "
           f"{write('disk', 'WriteFile (registered)', '4 KiB')} of open/write/close at 4 KiB "
           f"and {span([write('disk', 'WriteFile (registered)', s) for s in larger])} from "
           f"64 KiB to 64 MiB on the disk, {write('tmpfs', 'WriteFile (registered)', '4 KiB')} "
           f"and {span([write('tmpfs', 'WriteFile (registered)', s) for s in larger])} on "
           f"tmpfs; unregistered, {write('disk', 'WriteFile', '4 KiB')} and "
           f"{span([write('disk', 'WriteFile', s) for s in larger])} on the disk, "
           f"{write('tmpfs', 'WriteFile', '4 KiB')} and "
           f"{span([write('tmpfs', 'WriteFile', s) for s in larger])} on tmpfs.")

    def threads(fs, method, size):
        return tables.where("Threads writing", fs, {"size": size, "method": method},
                            "8 threads", part=1)

    yield ("- 8 threads: from registered buffers `WriteFile` reaches "
           f"{threads('disk', 'WriteFile (registered)', '1 MiB')} and "
           f"{threads('disk', 'WriteFile (registered)', '16 MiB')} of open/write/close at 1 and "
           f"16 MiB on the disk, {threads('tmpfs', 'WriteFile (registered)', '1 MiB')} and "
           f"{threads('tmpfs', 'WriteFile (registered)', '16 MiB')} on tmpfs; unregistered "
           f"{threads('disk', 'WriteFile', '1 MiB')}, {threads('disk', 'WriteFile', '16 MiB')}, "
           f"{threads('tmpfs', 'WriteFile', '1 MiB')} and "
           f"{threads('tmpfs', 'WriteFile', '16 MiB')}.")

    def mapped(fs, method):
        return span([tables.where("The mapped route", "", {"file system": fs, "method": method},
                                  size) for size in ("4 KiB",) + larger])

    yield ("- The mapped route, a hugetlb memfd from 4 KiB to 64 MiB: `WriteFile` reaches "
           f"{mapped('disk', 'WriteFile')} of open/write/close from its mapping on the disk and "
           f"{mapped('tmpfs', 'WriteFile')} on tmpfs, mapping it for each call; registered "
           f"{mapped('disk', 'WriteFile (registered)')} and "
           f"{mapped('tmpfs', 'WriteFile (registered)')}.")


def steps_on_the_ring(tables):
    rows = tables.rows("Hand-over to an io-wq worker")
    near = [r for r in rows if r.get("set-up") not in ("iowq_aff", "pinned")]
    apart = [r for r in rows if r.get("set-up") in ("iowq_aff", "pinned")]
    column = "difference (two hand-overs)"
    yield ("- A hand-over of an entry to an io-wq worker and its completion back (the "
           f"difference in the hand-over table) takes {span([Figure(r[column]) for r in near])} "
           f"on {', '.join(r['set-up'] for r in near)}" +
           "".join(f", {r[column]} on {r['set-up']}" for r in apart) + ".")
    steps = [next(iter(r.values())) for r in tables.rows("Ring set-ups", "disk")]
    ring, plain = [], []
    for fs in ("disk", "tmpfs"):
        for step in steps:
            if step_bytes(step) == 4 << 10 and to_worker(tables, step, fs):
                ring.append(tables.cell("Ring set-ups", fs, step, "plain"))
                plain.append(tables.cell("Ring set-ups", fs, step, "system call"))
    yield (f"- A 4 KiB step that goes to a worker (`waits` 1.00 on the plain ring) takes "
           f"{span(ring)} on the plain ring, {span(plain)} as the system call.")
    header = list(tables.rows("Ring set-ups", "disk")[0])
    others = [h for h in header[2:] if h != "pinned"]
    small, pinned, large = [], [], []
    for fs in ("disk", "tmpfs"):
        handed = [s for s in steps
                  if 0 < step_bytes(s) <= SMALL_STEP and to_worker(tables, s, fs)]
        small += setup_cells(tables, handed, others, fs)
        pinned += setup_cells(tables, handed, ["pinned"], fs)
        large += setup_cells(tables, [s for s in steps if step_bytes(s) > SMALL_STEP],
                             ["pinned"], fs)
    yield (f"- The steps of 64 KiB or less that go to a worker: every set-up but pinned keeps "
           f"them at {span(small)} of the system call's speed, pinned at {span(pinned)}; at 1 and "
           f"16 MiB pinned reaches {span(large)}.")
    setup_ratios = setup_cells(tables, steps, ["plain"], "disk") + setup_cells(
        tables, steps, ["plain"], "tmpfs")
    form_ratios = []
    for row in tables.rows("Ring library steps"):
        for fs in ("disk", "tmpfs"):
            try:
                form_ratios.append(Figure(row[f"{fs}, ratio"]))
            except Missing:
                pass  # A step with no ring form ("—").
    faster = sum(f.value > 1 for f in setup_ratios + form_ratios)
    big = [tables.cell("Ring set-ups", fs, "write_16m", "plain", part=1) for fs in ("disk",
                                                                                    "tmpfs")]
    forms = [tables.cell("Ring library steps", "", "write_16m", f"{fs}, ratio")
             for fs in ("disk", "tmpfs")]
    yield (f"- The plain ring is faster than the system call in {faster or 'none'} of the "
           f"{len(setup_ratios) + len(form_ratios)} ratios of the two tables (its best "
           f"{max(setup_ratios, key=lambda f: f.value)} in the set-up table, "
           f"{max(form_ratios, key=lambda f: f.value)} through the library's forms); the "
           f"16 MiB write reaches {big[0]} on the disk and {big[1]} on tmpfs in the set-up "
           f"table, {forms[0]} and {forms[1]} through the library's forms.")
    rows = tables.rows("fio beside it")
    slower = sum(Figure(r["io_uring GB/s"]).value < Figure(r["psync GB/s"]).value for r in rows)
    yield (f"- fio, one job at queue depth 1: its io_uring engine is slower than its psync in "
           + (f"all {len(rows)} cells." if slower == len(rows) else
              f"{slower} of the {len(rows)} cells."))


def ring_route(tables):
    def ring(fs, size):
        return tables.cell("Whole-file writes", f"{fs}, fresh names", "**WriteFile (ring steps)**",
                           size)

    def files(fs, route):
        return tables.where("4 KiB files per second", "", {"file system": fs, "route": route},
                            "WriteFile")

    yield (f"- With every step on the ring, a 4 KiB `WriteFile` to fresh names reaches "
           f"{ring('disk', '4 KiB')} of open/write/close on the disk and {ring('tmpfs', '4 KiB')} "
           f"on tmpfs ({files('disk', 'ring steps')} and {files('tmpfs', 'ring steps')} files a "
           f"second, against {files('disk', 'default')} and {files('tmpfs', 'default')} on the "
           f"default route); at 1 MiB {ring('disk', '1 MiB')} and {ring('tmpfs', '1 MiB')}.")

    def close(column):
        return tables.cell("Ring library steps", "", "close_written", column)

    yield (f"- The close of a written file (`close_written`) takes {bare(close('disk, ring'))} "
           f"and {close('tmpfs, ring')} on the ring (disk, tmpfs), "
           f"{bare(close('disk, direct'))} and {close('tmpfs, direct')} as the system call.")

    def removal(fs, route):
        return tables.where("RemoveFile and CreateDirectories", "",
                            {"operation": f"RemoveFile{route} vs unlink", "file system": fs},
                            "service")

    yield (f"- `RemoveFile` takes {bare(removal('disk', ' (ring steps)'))} and "
           f"{removal('tmpfs', ' (ring steps)')} (disk, tmpfs), against "
           f"{bare(removal('disk', ''))} and {removal('tmpfs', '')} on the default route.")


SECTIONS = [(DEFAULT_ROUTE, default_route), (REGISTERED, registered), (STEPS, steps_on_the_ring),
            (RING_ROUTE, ring_route)]


def sentences(put, lines):
    """The sections of sentences, from the tables of `lines` (the report so far)."""
    tables = Tables("\n".join(lines))
    for heading, writer in SECTIONS:
        said, made = [], writer(tables)
        while True:
            try:
                said.append(next(made))
            except StopIteration:
                break
            except Missing as missing:  # The rest of this section needs what is missing too.
                print(f"bench report: {heading[4:]}: this sentence and the rest of the section "
                      f"left out, the tables lack {missing}", file=sys.stderr)
                break
        if said:
            put(heading)
            put("")
            for line in said:
                put(line)
            put("")


def rewrite(text, before):
    """A stored report with its sections of sentences written anew from its own tables, where
    the report puts them: ahead of the first of the headings `before` that it has, else at its
    end."""
    lines, kept, dropping = text.rstrip("\n").split("\n"), [], False
    for line in lines:
        if line.startswith("### "):
            dropping = line in HEADINGS
        if not dropping:
            kept.append(line)
    at = next((i for h in before for i, line in enumerate(kept) if line == h), len(kept))
    head, tail = kept[:at], kept[at:]
    if head and head[-1]:
        head.append("")
    made = []
    sentences(made.append, head)
    return "\n".join(head + made + tail).rstrip("\n") + "\n"

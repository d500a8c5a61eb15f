"""The rounds of a run and the figures the tables take from them.

A ratio is a comparison of two benchmarks in the same round (the suite runs every benchmark once
per round, the methods compared with one another back to back); a table shows its median over
the rounds. Every ratio that a table asks for is kept, with its rounds, for the spread section."""
import collections
import json
import re
import statistics

SIZES = [4 << 10, 64 << 10, 1 << 20, 16 << 20, 64 << 20]
FS = ["disk", "tmpfs"]
MODES = ["fresh", "rewrite"]
RING = " (ring steps)"  # rows of the build with every ring library step on the ring
RING_RUN = " (ring steps run)"  # the plain baselines of that build's processes
# What a ring-steps run keeps, and under which name.
RING_RENAMES = [("Write/WriteFile/", "Write/WriteFile" + RING + "/"),
                ("Write/WriteFileRegistered/", "Write/WriteFileRegistered" + RING + "/"),
                ("Write/open_write_close/", "Write/open_write_close" + RING_RUN + "/"),
                ("Remove/RemoveFile/", "Remove/RemoveFile" + RING + "/"),
                ("Remove/unlink/", "Remove/unlink" + RING_RUN + "/")]
# What a benchmark's run name carries besides its name and round.
RUN_SUFFIXES = re.compile(r"/(manual_time|real_time|iterations:\d+)(?=/|$)")


# The rows of the service's writers, by benchmark name.
LABELS = {"WriteFileRegistered": "WriteFile (registered)",
          "WriteFileRegistered" + RING: "WriteFile (registered, ring steps)"}


def label(method):
    return LABELS.get(method, method)


def size_name(n):
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB"


def fmt(x, digits=2):
    return "—" if x is None else f"{x:.{digits}f}"


def fmt_time(ns):
    if ns is None:
        return "—"
    return f"{ns / 1e6:.2f} ms" if ns > 1e6 else f"{ns / 1000:.1f} us"


def renamed(benchmark):
    """A ring-steps run's benchmark under the name the report gives it, or None if not kept."""
    for old, new in RING_RENAMES:
        if benchmark["name"].startswith(old):
            benchmark["name"] = new + benchmark["name"][len(old):]
            benchmark["run_name"] = new + benchmark["run_name"][len(old):]
            return benchmark
    return None


class Run:
    """Every benchmark of a run by name (rounds apart), and the ratios taken from it."""

    def __init__(self, default_paths, ring_paths):
        self.reps = collections.defaultdict(dict)  # name -> round -> record
        self.merged = {"context": None, "benchmarks": []}
        self.cells = {}  # (base, other, key) -> the ratio of each round
        for path in default_paths:
            self._add(path, ring=False)
        for path in ring_paths:
            self._add(path, ring=True)

    def _add(self, path, ring):
        with open(path) as f:
            run = json.load(f)
        self.merged["context"] = self.merged["context"] or run["context"]
        for b in run["benchmarks"]:
            if ring and renamed(b) is None:
                continue
            self.merged["benchmarks"].append(b)
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            name = RUN_SUFFIXES.sub("", b["run_name"])
            found = re.search(r"/round:(\d+)", name)
            rnd = int(found.group(1)) if found else b.get("repetition_index", 0)
            self.reps[re.sub(r"/round:\d+", "", name)][rnd] = b

    @property
    def context(self):
        return self.merged["context"] or {}

    def names(self, prefix):
        return [n for n in self.reps if n.startswith(prefix)]

    def ratio(self, base, other, key="real_time", higher_is_faster=False):
        """Median over the rounds of base/other (times) or other/base (rates)."""
        a, b = self.reps.get(base), self.reps.get(other)
        if not a or not b:
            return None
        ratios = []
        for i in sorted(set(a) & set(b)):
            x, y = a[i].get(key), b[i].get(key)
            if x and y:
                ratios.append(y / x if higher_is_faster else x / y)
        if not ratios:
            return None
        self.cells[(base, other, key)] = ratios
        return statistics.median(ratios)

    def median(self, name, key):
        values = [r[key] for r in self.reps.get(name, {}).values() if r.get(key)]
        return statistics.median(values) if values else None

    def difference(self, a, b, key="real_time"):
        """Median over rounds of b - a (figures of the same round)."""
        x, y = self.reps.get(a), self.reps.get(b)
        if not x or not y:
            return None
        diffs = [y[i][key] - x[i][key] for i in sorted(set(x) & set(y))]
        return statistics.median(diffs) if diffs else None

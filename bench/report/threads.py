"""The tables of writers at once: threads writing their own files, and a 4 KiB write beside a
64 MiB writer."""
import re

from .runs import FS, fmt, fmt_time, label, size_name

THREAD_SIZES = [4 << 10, 1 << 20, 16 << 20]
METHODS = ["WriteFile", "WriteFileRegistered", "open_write_close", "splice_pair"]
TARGET_REGISTERED = 0.95  # a registered WriteFile's aggregate rate over open/write/close's
TARGET_THREADS = 8
TARGET_SIZES = [1 << 20, 16 << 20]
TARGET_RATE = 0.9  # WriteFile's aggregate rate over open/write/close's
TARGET_P99 = 0.5  # open/write/close's p99 over WriteFile's: within 2x


def thread_counts(run):
    found = set()
    for n in run.names("Threads/"):
        m = re.search(r"/threads:(\d+)$", n)
        if m:
            found.add(int(m.group(1)))
    return sorted(found)


def thread_label(n, counts):
    """The column of `n` threads; the count beyond 1, 2, 4 and 8 is one per usable CPU."""
    every = n == counts[-1] and n not in (1, 2, 4, 8)
    return f"{n} {'thread' if n == 1 else 'threads'}" + (" (all CPUs)" if every else "")


def thread_rows(put, run, fs, counts, misses):
    for s in THREAD_SIZES:
        for m in METHODS:
            cells = []
            for n in counts:
                name = f"Threads/{m}/{fs}/{s}/threads:{n}"
                rate = run.median(name, "bytes_per_second")
                if rate is None and m == "splice_pair":
                    cells.append("")
                    continue
                cell = fmt(rate / 1e9 if rate else None)
                if m != "open_write_close" and rate:
                    r = run.ratio(f"Threads/open_write_close/{fs}/{s}/threads:{n}", name,
                                  "bytes_per_second", higher_is_faster=True)
                    cell += f" ({fmt(r)})"
                    need = {"WriteFile": TARGET_RATE,
                            "WriteFileRegistered": TARGET_REGISTERED}.get(m)
                    if (need and n == TARGET_THREADS and s in TARGET_SIZES and r is not None and
                            r < need):
                        misses.append((f"{n} threads {label(m)} against open/write/close, {fs} "
                                       f"{size_name(s)}", r, need))
                cells.append(cell)
            if any(cells):
                put(f"| {size_name(s)} | {label(m)} | " + " | ".join(cells) + " |")


def threads(put, run, misses):
    counts = thread_counts(run)
    if not counts:
        return
    put("### Threads writing their own files (aggregate GB/s)")
    put("")
    put("(each thread writes fresh files of one size from a memfd of its own; the bytes of all "
        "threads over the mean time a thread spent writing, median over the rounds; in brackets "
        "the rate over open/write/close's at the same thread count, size and file system in the "
        "same round, median over the rounds; splice_pair, a splice pair of the thread's own, is "
        "what a writer that has only the descriptor reaches; target for WriteFile at "
        f"{TARGET_THREADS} threads, "
        f"{' and '.join(size_name(s) for s in TARGET_SIZES)}: {TARGET_RATE:.2f})")
    put("")
    for fs in FS:
        put(f"**{fs}**")
        put("")
        put("| size | method | " + " | ".join(thread_label(n, counts) for n in counts) + " |")
        put("|---|---|" + "---|" * len(counts))
        thread_rows(put, run, fs, counts, misses)
        put("")


def head_of_line(put, run, misses):
    service, plain = "HeadOfLine/WriteFile", "HeadOfLine/open_write_close"
    if service not in run.reps and plain not in run.reps:
        return
    put("### A 4 KiB write beside a 64 MiB writer (latency)")
    put("")
    put("(one thread writes 64 MiB files back to back to the disk, another a 4 KiB file to tmpfs "
        "every 0.5 ms, both through WriteFile or both through open/write/close; the 4 KiB "
        "writes' median and 99th percentile over a window of each round, median over the "
        "rounds; ratio: open/write/close's latency over WriteFile's in the same round, median "
        f"over the rounds, higher is faster; target for the p99: {TARGET_P99:.2f}, within 2x)")
    put("")
    put("| method | median | p99 | 4 KiB writes | 64 MiB writes |")
    put("|---|---|---|---|---|")
    for name, label in [(service, "WriteFile"), (plain, "open/write/close")]:
        p50, p99 = run.median(name, "latency_p50"), run.median(name, "latency_p99")
        put(f"| {label} | {fmt_time(p50 * 1e9 if p50 else None)} | "
            f"{fmt_time(p99 * 1e9 if p99 else None)} | {fmt(run.median(name, 'samples'), 0)} | "
            f"{fmt(run.median(name, 'large_writes'), 0)} |")
    r50, r99 = (run.ratio(plain, service, key) for key in ("latency_p50", "latency_p99"))
    put(f"| ratio | {fmt(r50, 3)} | {fmt(r99, 3)} | | |")
    put("")
    if r99 is not None and r99 < TARGET_P99:
        misses.append(("4 KiB WriteFile p99 beside a 64 MiB writer, against open/write/close",
                       r99, TARGET_P99))

"""The single-thread tables: whole-file writes against open/write/close, the mapped route of a
hugetlb memfd, 4 KiB files per second, WriteFile against sendfile, RemoveFile and
CreateDirectories; and the throughput data of the plot."""
from .runs import FS, MODES, RING, RING_RUN, SIZES, fmt, label, size_name

REGISTERED = "WriteFileRegistered"
SERVICE = ["WriteFile", "WriteFile" + RING, REGISTERED, REGISTERED + RING]  # rows in bold
WRITERS = SERVICE + ["WriteFileStdio", "WriteFileAppend", "open_write_close",
                     "fopen_fwrite_fclose", "ofstream", "sendfile", "splice_pair"]
PLOTTED = ["WriteFile", "WriteFile" + RING, REGISTERED] + WRITERS[4:]  # tools/bench.sh's titles
REGISTERED_RATE = 0.97  # a registered WriteFile against open/write/close, 64 KiB and above
REGISTERED_SMALL = 0.05  # how far below WriteFile a registered 4 KiB write may be
FED = ["sendfile", "splice_pair"]  # the baselines fed from the buffer's descriptor


def base_of(method):
    """The baseline a write method is compared with: its own process's open/write/close."""
    return "open_write_close" + (RING_RUN if method.endswith(RING) else "")


def write_block(put, run, fs, mode):
    put(f"**{fs}, {'fresh names' if mode == 'fresh' else 'rewriting one path'}**")
    put("")
    put("| method | " + " | ".join(size_name(s) for s in SIZES) + " |")
    put("|---|" + "---|" * len(SIZES))
    for m in WRITERS:
        cells = [fmt(run.ratio(f"Write/{base_of(m)}/{fs}/{mode}/{s}", f"Write/{m}/{fs}/{mode}/{s}"))
                 for s in SIZES]
        if all(c == "—" for c in cells):
            continue
        name = f"**{label(m)}**" if m in SERVICE else m
        put(f"| {name} | " + " | ".join(cells) + " |")
    cells = [fmt(run.ratio(f"Write/open_write_close/{fs}/{mode}/{s}", f"Write/memcpy/memory/-/{s}"))
             for s in SIZES]
    put("| memcpy (memory floor) | " + " | ".join(cells) + " |")
    cells = []
    for s in SIZES:
        t = run.median(f"Write/open_write_close/{fs}/{mode}/{s}", "real_time")
        cells.append("—" if t is None else f"{t / 1000:.1f} us")
    put("| *open/write/close time* | " + " | ".join(cells) + " |")
    put("")


def write_targets(run, fs, mode, misses):
    """A 1-64 MiB write needs the larger of the floor and the best descriptor-fed baseline; a
    4 KiB or 64 KiB write to fresh names needs 0.8."""
    floor = 0.9 if fs == "tmpfs" else 0.85
    for s in SIZES:
        base = f"Write/open_write_close/{fs}/{mode}/{s}"
        r = run.ratio(base, f"Write/WriteFile/{fs}/{mode}/{s}")
        if r is None:
            continue
        need = None
        if s >= 1 << 20:
            fed = [run.ratio(base, f"Write/{f}/{fs}/{mode}/{s}") for f in FED]
            need = max(floor, max([x for x in fed if x is not None], default=0))
        elif mode == "fresh":
            need = 0.8
        if need is not None and r < need:
            misses.append((f"WriteFile {fs} {mode} {size_name(s)}", r, need))
        reg = run.ratio(base, f"Write/{REGISTERED}/{fs}/{mode}/{s}")
        if reg is None or mode != "fresh":
            continue
        need = REGISTERED_RATE if s >= 64 << 10 else r - REGISTERED_SMALL
        if reg < need:
            misses.append((f"WriteFile (registered) {fs} {mode} {size_name(s)}", reg, need))


def hugetlb_writes(put, run, misses):
    """WriteFile from a hugetlb memfd (the mapped route), registered and not, against
    open/write/close from its mapping; or why the rows are missing."""
    put("### The mapped route: a hugetlb memfd, ratio to open/write/close from its mapping")
    put("")
    if not run.names("Hugetlb/"):
        errors = [b.get("error_message") for b in run.merged["benchmarks"]
                  if b["name"].startswith("Hugetlb/") and b.get("error_occurred")]
        put(f"No rows in this run: {errors[0] if errors else 'not measured'}.")
        put("")
        return
    put("| file system | method | " + " | ".join(size_name(s) for s in SIZES) + " |")
    put("|---|---|" + "---|" * len(SIZES))
    for fs in FS:
        for m in ["WriteFile", REGISTERED]:
            cells = []
            for s in SIZES:
                r = run.ratio(f"Hugetlb/open_write_close/{fs}/fresh/{s}",
                              f"Hugetlb/{m}/{fs}/fresh/{s}")
                cells.append(fmt(r))
                if m == REGISTERED and s >= 64 << 10 and r is not None and r < REGISTERED_RATE:
                    misses.append((f"WriteFile (registered) hugetlb {fs} {size_name(s)}", r,
                                   REGISTERED_RATE))
            put(f"| {fs} | {label(m)} | " + " | ".join(cells) + " |")
    put("")


def whole_file_writes(put, run, misses):
    put("### Whole-file writes: ratio to open/write/close from the address (higher is faster)")
    put("")
    for fs in FS:
        for mode in MODES:
            write_block(put, run, fs, mode)
            write_targets(run, fs, mode, misses)


def small_files(put, run):
    put("### 4 KiB files per second (fresh names)")
    put("")
    put("| file system | route | WriteFile | open/write/close | ratio |")
    put("|---|---|---|---|---|")
    for fs in FS:
        for m in ["WriteFile", "WriteFile" + RING]:
            base, name = f"Write/{base_of(m)}/{fs}/fresh/4096", f"Write/{m}/{fs}/fresh/4096"
            w = run.median(name, "items_per_second")
            p = run.median(base, "items_per_second")
            route = "ring steps" if m.endswith(RING) else "default"
            put(f"| {fs} | {route} | {fmt(w, 0)} | {fmt(p, 0)} | {fmt(run.ratio(base, name))} |")
    put("")


def own_cost(put, run, misses):
    put("### The library's own cost: WriteFile against sendfile from the same descriptor")
    put("")
    put("(time(sendfile) / time(WriteFile) in the same round, fresh names: what the service and "
        "the ring library add to the one system call that moves the bytes; target at 4 KiB: "
        "0.95)")
    put("")
    put("| file system | 4 KiB | 64 KiB |")
    put("|---|---|---|")
    for fs in FS:
        cells = []
        for s in [4 << 10, 64 << 10]:
            r = run.ratio(f"Write/sendfile/{fs}/fresh/{s}", f"Write/WriteFile/{fs}/fresh/{s}")
            cells.append(fmt(r))
            if s == 4 << 10 and r is not None and r < 0.95:
                misses.append((f"WriteFile against sendfile at 4 KiB, {fs}", r, 0.95))
        put(f"| {fs} | " + " | ".join(cells) + " |")
    put("")


def call_row(put, run, label, fs, plain, service, target):
    """A row of time per call against the plain call; the ratio, or None."""
    r = run.ratio(plain, service)
    ta, tb = run.median(plain, "real_time"), run.median(service, "real_time")
    put(f"| {label} | {fs} | {fmt(tb / 1000 if tb else None, 1)} us | "
        f"{fmt(ta / 1000 if ta else None, 1)} us | {fmt(r)} | {target} |")
    return r


def other_operations(put, run, misses):
    put("### RemoveFile and CreateDirectories (time per call, ratio to the plain call)")
    put("")
    put("| operation | file system | service | plain | ratio | target |")
    put("|---|---|---|---|---|---|")
    for fs in FS:
        for route in ["", RING]:
            plain = f"Remove/unlink{RING_RUN if route else ''}/{fs}"
            service = f"Remove/RemoveFile{route}/{fs}"
            if service not in run.reps:
                continue
            r = call_row(put, run, f"RemoveFile{route} vs unlink", fs, plain, service,
                         "—" if route else "0.5")
            if not route and r is not None and r < 0.5:
                misses.append((f"RemoveFile vs unlink, {fs}", r, 0.5))
        for kind in ["new", "existing"]:
            r = call_row(put, run, f"CreateDirectories 8 deep, {kind}", fs,
                         f"Mkdir/std_filesystem/{fs}/{kind}",
                         f"Mkdir/CreateDirectories/{fs}/{kind}",
                         "1.0" if kind == "existing" else "—")
            if kind == "existing" and r is not None and r < 1.0:
                misses.append((f"CreateDirectories existing chain, {fs}", r, 1.0))
    put("")


def throughput_data(path, run):
    """One gnuplot block per file system and mode, a column per method, GB/s."""
    methods = PLOTTED + ["memcpy"]
    with open(path, "w") as f:
        for fs in FS:
            for mode in MODES:
                f.write(f"# {fs} {mode}\n# bytes " +
                        " ".join(m.replace(" ", "_") for m in methods) + "\n")
                for s in SIZES:
                    row = [str(s)]
                    for m in methods:
                        name = (f"Write/memcpy/memory/-/{s}" if m == "memcpy"
                                else f"Write/{m}/{fs}/{mode}/{s}")
                        v = run.median(name, "bytes_per_second")
                        row.append(f"{v / 1e9:.4f}" if v else "NaN")
                    f.write(" ".join(row) + "\n")
                f.write("\n\n")

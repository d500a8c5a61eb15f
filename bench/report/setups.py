"""The RingSetup/ rows: each step under each ring set-up against the system call of its round,
where the step completes, and the cost of a hand-over to an io-wq worker. A set-up that the
kernel refused shows "—" and its reason."""
import re
import statistics

from .runs import FS, fmt, fmt_time

# The ring set-ups of bench/ring_setup_bench.cpp, in its order (others found in a run follow).
SETUPS = ["plain", "async", "coop_taskrun", "defer_taskrun", "registered", "sqpoll", "iowq_aff",
          "pinned"]
LEGEND = ("(time per step, median over the rounds; in brackets time(system call) / time(set-up) "
          "in the same round, median over the rounds, above 1 the set-up is faster. plain: one "
          "entry, no flags, as the ring library's rings; async: IOSQE_ASYNC on every entry; "
          "coop_taskrun: IORING_SETUP_COOP_TASKRUN; defer_taskrun: IORING_SETUP_SINGLE_ISSUER "
          "with IORING_SETUP_DEFER_TASKRUN, one thread; registered: io_uring_register_ring_fd "
          "and the step's descriptors as fixed files; sqpoll: IORING_SETUP_SQPOLL; iowq_aff: "
          "io_uring_register_iowq_aff to the thread's CPU before every step, timed; pinned: the "
          "thread and its io-wq workers on one CPU; — not measured, or refused)")


def found(run):
    """The set-ups (system call apart), the steps on a file system, the NOP steps, and the
    errors of each set-up, as the run has them."""
    setups, steps, nops, errors = list(SETUPS), [], [], {}
    for n in run.names("RingSetup/"):
        parts = n.split("/")  # RingSetup/<setup>/<step>[/<fs>]
        if parts[1] != "syscall" and parts[1] not in setups:
            setups.append(parts[1])
        target = steps if len(parts) == 4 else nops
        if parts[2] not in target:
            target.append(parts[2])
    for b in run.merged["benchmarks"]:
        if b["name"].startswith("RingSetup/") and b.get("error_occurred"):
            parts = b["name"].split("/")
            errors.setdefault(parts[1], set()).add(b.get("error_message", "?"))
            if parts[1] != "syscall" and parts[1] not in setups:
                setups.append(parts[1])
    setups = [x for x in setups if x in errors or run.names(f"RingSetup/{x}/")]
    return setups, steps, nops, errors


def step_table(put, run, fs, setups, steps):
    put(f"**{fs}**")
    put("")
    put("| step | system call | " + " | ".join(setups) + " |")
    put("|---|---|" + "---|" * len(setups))
    for step in steps:
        base = f"RingSetup/syscall/{step}/{fs}"
        cells = [fmt_time(run.median(base, "real_time"))]
        for setup in setups:
            name = f"RingSetup/{setup}/{step}/{fs}"
            t = run.median(name, "real_time")
            cells.append("—" if t is None else f"{fmt_time(t)} ({fmt(run.ratio(base, name))})")
        put(f"| {step} | " + " | ".join(cells) + " |")
    put("")


def close_steps(put, run, setups, steps):
    """The claim to check: does any set-up bring a step of 64 KiB or less within 1.2x?"""
    close = []
    for setup in setups:
        for step in steps:
            size = re.search(r"_(\d+)([km])$", step)
            if size and (int(size.group(1)) << (10 if size.group(2) == "k" else 20)) > 64 << 10:
                continue
            for fs in FS:
                r = run.ratio(f"RingSetup/syscall/{step}/{fs}", f"RingSetup/{setup}/{step}/{fs}")
                if r is not None and r >= 1 / 1.2:
                    close.append(f"{setup} {step} {fs} ({r:.2f})")
    put("Steps of 64 KiB or less within 1.2x of the system call (ratio at least 0.83): " +
        (", ".join(close) if close else "none") + ".")
    put("")


def waits_table(put, run, steps):
    put("Where the step completes: the calling thread's voluntary context switches per step "
        "(median over the rounds; 0: inside the submission, 1: it slept until another thread, an "
        "io-wq worker or the SQPOLL thread, completed it):")
    put("")
    put("| step | " + " | ".join(f"{fs}, system call | {fs}, plain" for fs in FS) + " |")
    put("|---|" + "---|---|" * len(FS))
    for step in steps:
        cells = []
        for fs in FS:
            for setup in ["syscall", "plain"]:
                name = f"RingSetup/{setup}/{step}/{fs}"
                w = [r.get("waits") for r in run.reps.get(name, {}).values() if "waits" in r]
                cells.append(fmt(statistics.median(w)) if w else "—")
        put(f"| {step} | " + " | ".join(cells) + " |")
    put("")


def hand_over(put, run, setups):
    put("### Hand-over to an io-wq worker: a NOP inline against a NOP with IOSQE_ASYNC")
    put("")
    put("(time per NOP, median over the rounds; the difference, the median over the rounds of "
        "the two in the same round, is the cost of handing the entry to a worker and its "
        "completion back)")
    put("")
    put("| set-up | NOP | NOP with IOSQE_ASYNC | difference (two hand-overs) |")
    put("|---|---|---|---|")
    for setup in setups:
        a, b = f"RingSetup/{setup}/nop", f"RingSetup/{setup}/nop_async"
        if a not in run.reps and b not in run.reps:
            continue
        put(f"| {setup} | {fmt_time(run.median(a, 'real_time'))} | "
            f"{fmt_time(run.median(b, 'real_time'))} | {fmt_time(run.difference(a, b))} |")
    put("")


def ring_setups(put, run):
    setups, steps, nops, errors = found(run)
    if not steps and not errors:
        return
    put("### Ring set-ups: each step against its system call")
    put("")
    put(LEGEND)
    put("")
    for fs in FS:
        step_table(put, run, fs, setups, steps)
    close_steps(put, run, setups, steps)
    waits_table(put, run, steps)
    if "nop" in nops and "nop_async" in nops:
        hand_over(put, run, setups)
    for setup in setups + ["syscall"]:
        for message in sorted(errors.get(setup, ())):
            put(f"- {setup}: {message}")
    if errors:
        put("")

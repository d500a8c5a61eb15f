"""The table of the ring library's steps, each through its two forms (Step/ rows)."""
from .runs import FS, fmt, fmt_time


def steps(put, run):
    put("### Ring library steps: on the ring against the system call (median per step)")
    put("")
    put("(ratio: time(direct) / time(ring) in the same round, median over the rounds; above 1 the "
        "ring is faster)")
    put("")
    put("| step | disk, ring | disk, direct | disk, ratio | tmpfs, ring | tmpfs, direct | "
        "tmpfs, ratio |")
    put("|---|---|---|---|---|---|---|")
    names = []
    for n in run.names("Step/"):
        if n.split("/")[1] not in names:
            names.append(n.split("/")[1])
    for step in names:
        cells = []
        for fs in FS:
            for where in ["ring", "direct"]:
                cells.append(fmt_time(run.median(f"Step/{step}/{where}/{fs}", "real_time")))
            cells.append(fmt(run.ratio(f"Step/{step}/direct/{fs}", f"Step/{step}/ring/{fs}")))
        put(f"| {step} | " + " | ".join(cells) + " |")
    put("")

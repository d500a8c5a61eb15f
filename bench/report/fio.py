"""fio's figures beside the suite's: one job, queue depth 1."""
import json
import os
import re

from .runs import FS


def load_fio(paths):
    """(fs, engine, bs) -> (GB/s, mean microseconds per write) of fio JSON outputs named
    fio-<fs>-<engine>-<bs>.json."""
    runs = {}
    for path in paths:
        found = re.match(r"fio-(\w+)-(\w+)-(\w+)\.json$", os.path.basename(path))
        if not found:
            continue
        with open(path) as f:
            job = json.load(f)["jobs"][0]["write"]
        runs[found.groups()] = (job["bw_bytes"] / 1e9, job["lat_ns"]["mean"] / 1000)
    return runs


def fio(put, paths):
    runs = load_fio(paths)
    if not runs:
        return
    put("### fio beside it: one job, queue depth 1, sequential writes from its own buffer")
    put("")
    put("| file system | block | io_uring GB/s | psync GB/s | io_uring per write | "
        "psync per write |")
    put("|---|---|---|---|---|---|")
    for fs in FS:
        for bs in ["16m", "4k"]:
            ring, plain = runs.get((fs, "io_uring", bs)), runs.get((fs, "psync", bs))
            if not ring or not plain:
                continue
            put(f"| {fs} | {bs.upper()} | {ring[0]:.2f} | {plain[0]:.2f} | "
                f"{ring[1]:.1f} us | {plain[1]:.1f} us |")
    put("")

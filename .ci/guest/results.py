#!/usr/bin/env python3
"""The guests' results (.ci/guest_kernel.sh).

The arm64 guest's tests run as ctest runs them, without ctest (an x86-64 program) in the guest:

list BUILD OUT [REGEX]: writes OUT/t/N, one busybox sh script a test that ctest lists in BUILD (its
    command without the cross build's qemu-user prefix, in its working directory, under a time
    limit of SLOWDOWN times its own), and OUT/tests, one line a test: N and its name.
report BUILD OUT KERNEL [REGEX]: judges each test from OUT/rc.N and OUT/log.N by the test's own
    properties (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION), prints the failures' output, the
    skipped tests with their reasons and ctest's closing lines, and exits 1 if any test failed or
    did not run. With REGEX, only the tests whose names match (as ctest -R).
skipped JUNIT LABEL: prints each test that ctest's JUnit file (--output-junit) lists as skipped,
    with its reason.
"""
import json
import os
import re
import shlex
import subprocess
import sys
import xml.etree.ElementTree as ET

# TCG runs the programs several times slower than the host does.
SLOWDOWN = 4
DEFAULT_TIMEOUT = 1500


def tests(build, only=""):
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"]
                             + (["-R", only] if only else []), check=True,
                             capture_output=True, text=True).stdout
    for test in json.loads(listing)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        yield test["name"], test["command"], props


def strip_emulator(command):
    if os.path.basename(command[0]).startswith("qemu-"):
        command = command[1:]
        while command and command[0] == "-L":
            command = command[2:]
    return command


def write_list(build, out, only):
    os.makedirs(os.path.join(out, "t"), exist_ok=True)
    with open(os.path.join(out, "tests"), "w", encoding="utf-8") as names:
        for n, (name, command, props) in enumerate(tests(build, only), start=1):
            limit = int(float(props.get("TIMEOUT", DEFAULT_TIMEOUT / SLOWDOWN)) * SLOWDOWN)
            workdir = props.get("WORKING_DIRECTORY", build)
            with open(os.path.join(out, "t", str(n)), "w", encoding="utf-8") as script:
                script.write(f"cd {shlex.quote(workdir)} || exit 127\n")
                script.write(f"exec timeout {limit} "
                             f"{' '.join(shlex.quote(a) for a in strip_emulator(command))}\n")
            names.write(f"{n}\t{name}\n")


def skip_reason(log):
    """The reason that GoogleTest prints under "Skipped", or the log's last line."""
    lines = log.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1].strip()
    return lines[-1].strip() if lines else ""


def report(build, out, kernel, only):
    passed, failed, skipped = [], [], []
    total_seconds = 0
    for n, (name, _, props) in enumerate(tests(build, only), start=1):
        try:
            with open(os.path.join(out, f"rc.{n}"), encoding="utf-8") as f:
                rc, seconds = (int(x) for x in f.read().split())
            with open(os.path.join(out, f"log.{n}"), encoding="utf-8", errors="replace") as f:
                log = f.read()
        except (OSError, ValueError):
            failed.append((name, "did not run in the guest", ""))
            continue
        total_seconds += seconds
        skip_code = props.get("SKIP_RETURN_CODE")
        skip_res = props.get("SKIP_REGULAR_EXPRESSION", [])
        if (skip_code is not None and rc == int(skip_code)) or any(re.search(r, log)
                                                                    for r in skip_res):
            skipped.append((name, skip_reason(log)))
        elif rc == 0:
            passed.append(name)
        else:
            why = "timed out" if rc in (124, 143) else f"exit {rc}"
            failed.append((name, f"{why} after {seconds} s", log))
    for name, why, log in failed:
        print(f"---- {name}: {why}\n{log}")
    for name, why in skipped:
        print(f"arm64 on {kernel}: skipped: {name}: {why}")
    for name, why, _ in failed:
        print(f"arm64 on {kernel}: FAILED: {name}: {why}")
    count = len(passed) + len(failed) + len(skipped)
    share = 100 * (len(passed) + len(skipped)) // count if count else 0
    print(f"arm64 on {kernel}: {share}% tests passed, {len(failed)} tests failed out of {count}"
          f" ({len(skipped)} skipped)")
    print(f"arm64 on {kernel}: Total Test time (real, the tests' own added up) = "
          f"{total_seconds} sec")
    return 0 if count and not failed else 1


def print_skipped(junit, label):
    for case in ET.parse(junit).getroot().iter("testcase"):
        if case.get("status") == "notrun" or case.find("skipped") is not None:
            out = case.find("system-out")
            print(f"{label}: skipped: {case.get('name')}: "
                  f"{skip_reason(out.text or '' if out is not None else '')}")


def main():
    if sys.argv[1] == "skipped":
        print_skipped(sys.argv[2], sys.argv[3])
        return 0
    if sys.argv[1] == "list":
        write_list(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
        return 0
    return report(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else "")


if __name__ == "__main__":
    sys.exit(main())

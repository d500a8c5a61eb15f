#!/usr/bin/env bash
# Runs the whole suite against another ring library than ours: builds the stand-in of
# tests/standin_zelkor/ (the four calls of zelkor.h with plain system calls), links the library,
# fileop and the tests against it (FILE_OPERATE_ZELKOR_LIBRARY, in build-zelkor-standin/), checks
# that they really use it, and runs ctest. Every test of the service and of the contract must
# pass; those of our own ring library's workings skip, saying that they need it. Prints the counts.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
source tools/packages.sh
install_packages cmake g++ make pkg-config liburing-dev libgtest-dev libgmock-dev libcli11-dev \
  help2man python3 strace fuse3 libfuse3-dev

BUILD_DIR="${BUILD_DIR:-$ROOT/build-zelkor-standin}"
STANDIN_DIR="$BUILD_DIR/standin"
SUITE_DIR="$BUILD_DIR/suite"
jobs="$(nproc)"
start=$SECONDS
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

if ! {
  cmake -S tests/standin_zelkor -B "$STANDIN_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$STANDIN_DIR" -j"$jobs" &&
    cmake -S . -B "$SUITE_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILE_OPERATE_WERROR=ON \
      -DFILE_OPERATE_BUILD_BENCHMARKS=OFF -DFILE_OPERATE_ZELKOR_LIBRARY="$STANDIN_DIR/libzelkor.so" &&
    cmake --build "$SUITE_DIR" -j"$jobs"
} >"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi

# The library and the test programs that call the ring library need the stand-in, fileop gets it
# through the library; all of them load it, and none carries ring calls of its own (the scripted
# suite, which replaces the ring library at the link boundary by design, is not among them).
standin="$(realpath "$STANDIN_DIR/libzelkor.so.1")"
for f in libfile_operate.so.1 tools/fileop tests/file_operate_zelkor_tests \
  tests/file_operate_zelkor_route_tests tests/file_operate_edge_safety_tests \
  tests/file_operate_tests tests/file_operate_reliability_tests; do
  if [[ "$f" != tools/fileop ]] && ! readelf -d "$SUITE_DIR/$f" | grep NEEDED |
    grep -q 'libzelkor\.so\.1'; then
    echo "zelkor stand-in: $f does not need libzelkor.so.1" >&2
    exit 1
  fi
  found="$(ldd "$SUITE_DIR/$f" | sed -n 's/^\s*libzelkor\.so\.1 => \(\S*\).*/\1/p')"
  if [[ -z "$found" || "$(realpath "$found")" != "$standin" ]]; then
    echo "zelkor stand-in: $f loads '${found:-nothing}' for libzelkor.so.1, not $standin" >&2
    exit 1
  fi
  if nm --defined-only "$SUITE_DIR/$f" 2>/dev/null | grep -q ' zelkor_[a-z]*_sync$'; then
    echo "zelkor stand-in: $f defines ring calls of its own" >&2
    exit 1
  fi
done
echo "zelkor stand-in: libfile_operate.so.1, fileop and the ring tests load $standin"

junit="$SUITE_DIR/ctest.xml"
if ! ctest --test-dir "$SUITE_DIR" --output-on-failure -j"$jobs" --output-junit "$junit" \
  >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
grep -E 'tests passed|Total Test time' "$log"
python3 - "$junit" <<'EOF'
import sys
import xml.etree.ElementTree as ET

# A skipped test's reason: the line after GoogleTest's "file:line: Skipped", or all that a
# stand-in test of a program left unbuilt prints.
def reason(out):
    lines = out.strip().splitlines()
    for i, line in enumerate(lines[:-1]):
        if line.endswith(": Skipped"):
            return lines[i + 1]
    return lines[0] if len(lines) == 1 else "skipped"

ran, tests, programs, other = 0, [], [], []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.find("skipped") is None:
        ran += 1
        continue
    name, why = case.get("name"), reason(case.findtext("system-out") or "")
    if not why.startswith("needs our own ring library"):
        other.append(f"{name}: {why}")
    else:
        (tests if "." in name else programs).append(f"{name}: {why}")
print(f"zelkor stand-in: {ran} tests ran; skipped as needing our own ring library: "
      f"{len(tests)} tests and {len(programs)} programs not built; {len(other)} skipped else")
for line in programs + tests + other:
    print(f"  {line}")
EOF
echo "zelkor stand-in: $((SECONDS - start)) s"

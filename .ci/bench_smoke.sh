#!/usr/bin/env bash
# Runs every benchmark of the suite once for a few iterations: checks that the suite still runs
# and that no benchmark reports an error. No thresholds on the figures.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
TMPFS="${BENCH_TMPFS_DIR:-/dev/shm}"
filter="."
# Up to one thread per usable CPU (and at least eight) writes 16 MiB at once, and single writes
# go up to 64 MiB: a container's small /dev/shm (64 MiB by default) cannot hold them, so the
# tmpfs rows are left out there, and the head-of-line rows with them (their small writes go to
# tmpfs).
threads=$(($(nproc) > 8 ? $(nproc) : 8))
need_mib=$((threads * 16 + 128))
if (($(df --output=avail -k "$TMPFS" | tail -1) < need_mib * 1024)); then
  echo "bench smoke: $TMPFS has less than $need_mib MiB free, tmpfs benchmarks left out"
  filter="-(tmpfs|HeadOfLine/)"
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
BENCH_ROUNDS=1 "$BUILD_DIR/bench/file_operate_bench" --benchmark_min_time=0.001 \
  --benchmark_filter="$filter" >"$log" 2>&1
# A ring set-up that this kernel refuses (bench/ring_setup_bench.cpp) is reported as an error
# that names the refusal: that is what this kernel offers, not a fault of the suite; its rows are
# listed and the run goes on. Every other error fails it.
refused="set-up refused by this kernel"
# The hugetlb rows need huge pages, which tools/bench.sh reserves as root and this run does not.
unreserved="too few huge pages reserved"
errors="$(grep "ERROR OCCURRED" "$log" | grep -v -e "$refused" -e "$unreserved" || true)"
if [[ -n $errors ]]; then
  echo "$errors"
  exit 1
fi
if grep -q "$refused" "$log"; then
  echo "bench smoke: rows of set-ups that this kernel refuses:"
  grep "$refused" "$log"
fi
if grep -q "$unreserved" "$log"; then
  echo "bench smoke: $(grep -c "$unreserved" "$log") hugetlb rows left out: no huge pages reserved"
fi
echo "bench smoke: $(grep -c '^[A-Z][A-Za-z]*/' "$log") benchmarks ran"

#!/usr/bin/env bash
# Builds and runs the whole suite with every step of the ring library on the caller's io_uring
# ring (FILE_OPERATE_RING_STEPS=ON): preset "ring-steps" (RelWithDebInfo) and "ring-steps-tsan"
# (ThreadSanitizer). A failing test, or the first ThreadSanitizer report, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
install_packages cmake g++ make pkg-config liburing-dev libgtest-dev libgmock-dev libcli11-dev

jobs="$(nproc)"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for preset in ring-steps ring-steps-tsan; do
  start=$SECONDS
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j"$jobs"; } >"$log" 2>&1
  then
    tail -n 60 "$log"
    exit 1
  fi
  ctest --preset "$preset" -j"$jobs" >"$log" 2>&1 || { cat "$log"; exit 1; }
  grep -E 'tests passed|Total Test time' "$log"
  echo "$preset: $((SECONDS - start)) s"
done

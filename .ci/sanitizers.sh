#!/usr/bin/env bash
# Builds and runs the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer (presets "asan" and "tsan"); the first report of either stops its test with a
# failure, which fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
# The sanitizer runtimes come with g++; the rest is what the normal build needs.
install_packages cmake g++ make pkg-config liburing-dev libgtest-dev libgmock-dev

jobs="$(nproc)"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for preset in asan tsan; do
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

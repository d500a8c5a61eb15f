#!/usr/bin/env bash
# Builds and runs the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer (presets "asan" and "tsan"); the first report of either stops its test with a
# failure, which fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
# The sanitizer runtimes come with g++; the rest is what the normal build needs.
packages=(cmake g++ make pkg-config liburing-dev libgtest-dev libgmock-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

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

#!/usr/bin/env bash
# Builds the operation-sequence fuzz target with clang (preset "fuzz": libFuzzer with
# AddressSanitizer + UndefinedBehaviorSanitizer) and fuzzes it for a bounded time. A model
# mismatch, a crash or a sanitizer report fails the run; the input that found it is kept under
# build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
FUZZ_WORKERS="${FUZZ_WORKERS:-8}"

source tools/packages.sh
install_packages clang-14 libclang-rt-14-dev cmake make pkg-config liburing-dev libgtest-dev libgmock-dev

start=$SECONDS
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { cmake --preset fuzz && cmake --build --preset fuzz -j"$(nproc)"; } >"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi
mkdir -p build-fuzz/corpus build-fuzz/artifacts
build-fuzz/tests/fuzz/file_operate_fuzz build-fuzz/corpus -max_len=512 \
  -fork="$FUZZ_WORKERS" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
  -artifact_prefix=build-fuzz/artifacts/ >"$log" 2>&1 || true
if ! grep -q '^INFO: exiting: 0 ' "$log" || grep -qE '==ERROR|mismatch|crash-' "$log"; then
  tail -n 80 "$log"
  exit 1
fi
grep -E '^#[0-9]+: ' "$log" | tail -n 1
echo "fuzz: $((SECONDS - start)) s"

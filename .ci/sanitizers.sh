#!/usr/bin/env bash
# Builds and runs the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer (presets "asan" and "tsan"); the first report of either stops its test with a
# failure, which fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/presets.sh
run_presets asan tsan

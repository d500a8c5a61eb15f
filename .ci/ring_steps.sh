#!/usr/bin/env bash
# Builds and runs the whole suite with every step of the ring library on the caller's io_uring
# ring (FILE_OPERATE_RING_STEPS=ON): preset "ring-steps" (RelWithDebInfo) and "ring-steps-tsan"
# (ThreadSanitizer). A failing test, or the first ThreadSanitizer report, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/presets.sh
run_presets ring-steps ring-steps-tsan

#!/usr/bin/env bash
# Builds the library with warnings as errors and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"

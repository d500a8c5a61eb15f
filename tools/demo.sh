#!/usr/bin/env bash
# Builds the library and runs the example program: writes, queries, appends and removes files
# through the service. Arguments go to the program (a directory to work in).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$BUILD_DIR/file_operate_demo" "$@"

#!/usr/bin/env bash
# Checks formatting (clang-format) and runs clang-tidy over the sources, on a configured build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
cd "$ROOT"

source "$ROOT/tools/packages.sh"
install_packages clang-format clang-tidy

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"
# clang-tidy needs each unit's flags: lint the sources that this build configured (benchmarks or
# tools may be off, and the consumer example is a project of its own).
if [[ ! -f "$BUILD_DIR/compile_commands.json" ]]; then
  echo "lint: no $BUILD_DIR/compile_commands.json; configure a build first" >&2
  exit 1
fi
mapfile -t configured < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$BUILD_DIR/compile_commands.json" |
  LC_ALL=C sort -u)
mapfile -t units < <(git ls-files '*.cpp' | sed "s|^|$ROOT/|" | LC_ALL=C sort |
  comm -12 - <(printf '%s\n' "${configured[@]}"))
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$BUILD_DIR" --quiet 2>/dev/null
echo "lint: clean"

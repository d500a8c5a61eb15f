#!/usr/bin/env bash
# Meets the sources as a device tree meets them: a parent project that defines the platform's
# ring library as its own target `zelkor` (here the stand-in of tests/standin_zelkor/) adds
# libfile_operate with add_subdirectory. Checks that
# - it configures and builds, with our ring library inside libfile_operate and the parent's
#   zelkor beside it, and the integrator's program runs;
# - the parent's cache gains nothing but our options (FILE_OPERATE_*) and the three entries
#   that project() makes for every project (file_operate_SOURCE_DIR, _BINARY_DIR,
#   _IS_TOP_LEVEL), against the same parent configured without us;
# - no compile_commands.json is written anywhere in the parent's build tree;
# - with -DFILE_OPERATE_ZELKOR_LIBRARY=zelkor, libfile_operate links the parent's target and
#   loads the parent's libzelkor.so.1.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/tools/packages.sh"
install_packages cmake g++ make liburing-dev binutils
WORK="$(mktemp -d "${TMPDIR:-/tmp}/file_operate_nested.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
unset LD_LIBRARY_PATH
jobs="$(nproc)"
if ((jobs > 8)); then jobs=8; fi

mkdir -p "$WORK/parent"
cat >"$WORK/parent/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(device_tree LANGUAGES CXX)
# The platform's ring library, under its own name.
add_library(zelkor SHARED ${FILE_OPERATE_SOURCE_DIR}/tests/standin_zelkor/zelkor_standin.cpp)
target_include_directories(zelkor PUBLIC ${FILE_OPERATE_SOURCE_DIR}/platform)
set_target_properties(zelkor PROPERTIES CXX_STANDARD 17 SOVERSION 1 CXX_VISIBILITY_PRESET hidden)
if(WITH_FILE_OPERATE)
  add_subdirectory(${FILE_OPERATE_SOURCE_DIR} file_operate)
  add_executable(consumer ${FILE_OPERATE_SOURCE_DIR}/tests/consumer/main.cpp)
  target_link_libraries(consumer PRIVATE FileOperate::file_operate)
endif()
EOF

# cache_names DIR: the names of the cache entries of the build in DIR, one a line, sorted.
cache_names() {
  sed -n 's/^\([A-Za-z_][A-Za-z0-9_.+-]*\)\(:[A-Z]*\)\{0,1\}=.*/\1/p' "$1/CMakeCache.txt" |
    LC_ALL=C sort -u
}
configure() {
  local dir="$1"
  shift
  if ! cmake -S "$WORK/parent" -B "$dir" -DFILE_OPERATE_SOURCE_DIR="$ROOT" "$@" \
    >"$dir.log" 2>&1; then
    cat "$dir.log" >&2
    echo "nested: the parent did not configure ($*)" >&2
    exit 1
  fi
}

echo "== a parent with its own zelkor target adds libfile_operate"
configure "$WORK/alone" -DWITH_FILE_OPERATE=OFF
configure "$WORK/with" -DWITH_FILE_OPERATE=ON
cmake --build "$WORK/with" -j"$jobs" >"$WORK/with-build.log" 2>&1 ||
  { cat "$WORK/with-build.log" >&2; exit 1; }
"$WORK/with/consumer"
lib="$WORK/with/file_operate/libfile_operate.so.1"
if readelf -d "$lib" | grep NEEDED | grep -q zelkor; then
  echo "nested: $lib needs a libzelkor; ours belongs inside it" >&2
  exit 1
fi
if [[ ! -f "$WORK/with/libzelkor.so.1" ]]; then
  echo "nested: the parent's zelkor was not built" >&2
  exit 1
fi
echo "nested: libfile_operate.so.1 holds our ring library; the parent's libzelkor.so.1 beside it"

echo "== the parent's cache"
mapfile -t added < <(LC_ALL=C comm -13 <(cache_names "$WORK/alone") <(cache_names "$WORK/with"))
foreign=()
for name in "${added[@]}"; do
  if [[ ! $name =~ ^FILE_OPERATE_[A-Z0-9_]+$ &&
    ! $name =~ ^file_operate_(SOURCE_DIR|BINARY_DIR|IS_TOP_LEVEL)$ ]]; then
    foreign+=("$name")
  fi
done
echo "nested: added to the parent's cache: ${added[*]}"
if ((${#foreign[@]} > 0)); then
  echo "nested: cache entries that are not our options: ${foreign[*]}" >&2
  exit 1
fi

echo "== compile_commands.json"
found="$(find "$WORK/with" -name compile_commands.json)"
if [[ -n "$found" ]]; then
  echo "nested: written in the parent's build tree: $found" >&2
  exit 1
fi
echo "nested: none in the parent's build tree"

echo "== -DFILE_OPERATE_ZELKOR_LIBRARY=zelkor: the parent's ring library"
configure "$WORK/platform" -DWITH_FILE_OPERATE=ON -DFILE_OPERATE_ZELKOR_LIBRARY=zelkor
cmake --build "$WORK/platform" -j"$jobs" >"$WORK/platform-build.log" 2>&1 ||
  { cat "$WORK/platform-build.log" >&2; exit 1; }
lib="$WORK/platform/file_operate/libfile_operate.so.1"
loaded="$(ldd "$lib" | sed -n 's/^\s*libzelkor\.so\.1 => \(\S*\).*/\1/p')"
if [[ -z "$loaded" || "$(realpath "$loaded")" != "$(realpath "$WORK/platform/libzelkor.so.1")" ]]
then
  echo "nested: $lib loads '${loaded:-no libzelkor.so.1}', not the parent's" >&2
  exit 1
fi
if nm --defined-only "$lib" | grep -q ' zelkor_[a-z]*_sync$'; then
  echo "nested: $lib still defines ring calls of its own" >&2
  exit 1
fi
"$WORK/platform/consumer"
echo "nested: libfile_operate.so.1 loads the parent's libzelkor.so.1"

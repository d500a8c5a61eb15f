#!/usr/bin/env bash
# Meets the package as an integrator does: installs it to a prefix, builds a small program of
# one's own against the installed tree with find_package(FileOperate) and with pkg-config (and
# as C++14, which the header refuses in one line), builds and runs the example of examples/, and
# runs the program and the installed fileop without LD_LIBRARY_PATH, and reads its manual page
# through MANPATH. Then adds the sources to a project with add_subdirectory and checks that neither
# tests, benchmarks, fileop nor install rules come along. (.ci/packages.sh does the same with the
# Debian packages, installed under /usr.)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/file_operate_consumer.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
PREFIX="$WORK/opt/camera"
unset LD_LIBRARY_PATH

# The library and fileop alone, as a package build makes them.
BUILD_DIR="$WORK/build" FILE_OPERATE_CMAKE_ARGS="-DFILE_OPERATE_BUILD_TESTS=OFF \
  -DFILE_OPERATE_BUILD_BENCHMARKS=OFF" source "$ROOT/tools/setup.sh" >/dev/null
cmake --install "$WORK/build" --prefix "$PREFIX" >/dev/null

echo "== installed tree"
(cd "$PREFIX" && find . -type f -o -type l | sort)
if find "$PREFIX" -name 'libzelkor*' | grep -q .; then
  echo "consumer: a libzelkor was installed; the ring library belongs inside libfile_operate" >&2
  exit 1
fi
lib="$(find "$PREFIX" -name 'libfile_operate.so.1')"
if readelf -d "$lib" | grep NEEDED | grep -q zelkor; then
  echo "consumer: $lib still needs a separate libzelkor" >&2
  exit 1
fi
if nm -D --defined-only "$lib" | grep -q ' zelkor_'; then
  echo "consumer: $lib exports the ring library's symbols" >&2
  exit 1
fi

echo "== find_package(FileOperate)"
cmake -S "$ROOT/tests/consumer" -B "$WORK/by-cmake" -DCMAKE_PREFIX_PATH="$PREFIX" >/dev/null
cmake --build "$WORK/by-cmake" >/dev/null
"$WORK/by-cmake/consumer"

echo "== examples/camera_burst.cpp against the installed tree"
cmake -S "$ROOT/examples" -B "$WORK/example" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Werror" >/dev/null
cmake --build "$WORK/example" >/dev/null
mkdir -p "$WORK/example-run"
TMPDIR="$WORK/example-run" "$WORK/example/camera_burst"
if find "$WORK/example-run" -mindepth 1 | grep -q .; then
  echo "consumer: camera_burst left behind:" >&2
  find "$WORK/example-run" -mindepth 1 >&2
  exit 1
fi

echo "== find_package(FileOperate) keeps liburing's pkg-config results out of the consumer's scope"
# A consumer of its own (LIBURING_TOO: one that asked pkg-config for liburing itself first) lists
# its variables, cache included, after find_package: none of ours, its own as they were.
mkdir -p "$WORK/scope"
cat >"$WORK/scope/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(scope LANGUAGES CXX)
if(LIBURING_TOO)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(liburing REQUIRED IMPORTED_TARGET liburing)
  set(own "${liburing_LINK_LIBRARIES}")
endif()
find_package(FileOperate 1 REQUIRED)
get_cmake_property(variables VARIABLES)
list(FILTER variables INCLUDE REGEX "liburing")
if(LIBURING_TOO)
  list(FILTER variables EXCLUDE REGEX "^(__pkg_config_[a-z]+_|pkgcfg_lib_)?liburing(_|$)")
  if(NOT liburing_LINK_LIBRARIES STREQUAL own)
    message(FATAL_ERROR "liburing_LINK_LIBRARIES was '${own}', now '${liburing_LINK_LIBRARIES}'")
  endif()
endif()
if(variables)
  message(FATAL_ERROR "find_package(FileOperate) left in the consumer's scope: ${variables}")
endif()
add_executable(consumer ${CONSUMER_SOURCE})
target_link_libraries(consumer PRIVATE FileOperate::file_operate)
EOF
for liburing_too in OFF ON; do
  cmake -S "$WORK/scope" -B "$WORK/scope-$liburing_too" -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DLIBURING_TOO=$liburing_too -DCONSUMER_SOURCE="$ROOT/tests/consumer/main.cpp" >/dev/null
  cmake --build "$WORK/scope-$liburing_too" >/dev/null
done
"$WORK/scope-ON/consumer" >/dev/null
echo "scope: no liburing_* variables of find_package(FileOperate); a consumer's own kept"

echo "== pkg-config --cflags --libs file_operate"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH="$(dirname "$(find "$PREFIX" -name file_operate.pc)")"
libdir="$(realpath "$(pkg-config --variable=libdir file_operate)")"
# shellcheck disable=SC2046  # the flags are meant to split
g++ -std=c++17 -o "$WORK/by-pkg-config" "$ROOT/tests/consumer/main.cpp" \
  $(pkg-config --cflags --libs file_operate) -Wl,-rpath,"$libdir"
"$WORK/by-pkg-config"

echo "== a C++14 consumer"
# The header says in one line that the library needs C++17, instead of the errors of <optional>
# and of its uses; the consumer's own uses of the class fail after it, in its own lines.
# shellcheck disable=SC2046  # the flags are meant to split
if g++ -std=c++14 -fsyntax-only "$ROOT/tests/consumer/main.cpp" $(pkg-config --cflags file_operate) \
  2>"$WORK/cxx14.err"; then
  echo "consumer: a C++14 build of the consumer compiled" >&2
  exit 1
fi
header_errors="$(grep -E '/include/file_operate/[^:]*:[0-9]+:[0-9]+: error' "$WORK/cxx14.err" || true)"
if [[ $(grep -c . <<<"$header_errors") -ne 1 || "$header_errors" != *"needs C++17"* ]] ||
  grep -E '^/usr/(lib/gcc|include/c\+\+)/.*: error' "$WORK/cxx14.err"; then
  echo "consumer: the headers under C++14 said:" >&2
  cat "$WORK/cxx14.err" >&2
  exit 1
fi
echo "C++14: ${header_errors#"$PREFIX/"}"

echo "== installed fileop"
"$PREFIX/bin/fileop" paths >/dev/null
"$PREFIX/bin/fileop" demo --frames 4 --frame-size 1M | tail -4

echo "== man fileop"
install_packages man-db
page="$PREFIX/share/man/man1/fileop.1.gz"
if [[ ! -f "$page" ]]; then
  echo "consumer: no manual page at $page" >&2
  exit 1
fi
# The page as a reader finds it, through MANPATH, and every subcommand's section in it.
rendered="$(MANPATH="$PREFIX/share/man" MANWIDTH=100 man -P cat fileop 2>&1)"
for section in NAME SYNOPSIS SUBCOMMANDS "fileop write" "fileop demo" "ring path" "EXIT STATUS" \
  ENVIRONMENT TMPDIR EXAMPLES "SEE ALSO"; do
  if ! grep -q "$section" <<<"$rendered"; then
    echo "consumer: 'man fileop' shows no '$section':" >&2
    echo "$rendered" >&2
    exit 1
  fi
done
echo "man fileop: $(grep -c . <<<"$rendered") lines, $(sed -n '$p' <<<"$rendered" | tr -s ' ')"

echo "== add_subdirectory"
cmake -S "$ROOT/tests/consumer" -B "$WORK/by-subdirectory" \
  -DFILE_OPERATE_SOURCE_DIR="$ROOT" >/dev/null
cmake --build "$WORK/by-subdirectory" -j"$(nproc)" >/dev/null
for target in file_operate_fileop_tests file_operate_bench file_operate_fileop; do
  if cmake --build "$WORK/by-subdirectory" --target help | grep -q "\.\.\. $target\$"; then
    echo "consumer: add_subdirectory brought in $target" >&2
    exit 1
  fi
done
"$WORK/by-subdirectory/consumer"
# FILE_OPERATE_INSTALL is off there: installing the parent project installs nothing of ours.
cmake --install "$WORK/by-subdirectory" --prefix "$WORK/by-subdirectory-installed" >/dev/null
if [[ -d "$WORK/by-subdirectory-installed" ]] &&
  find "$WORK/by-subdirectory-installed" -type f | grep -q .; then
  echo "consumer: add_subdirectory installed files of libfile_operate:" >&2
  find "$WORK/by-subdirectory-installed" -type f >&2
  exit 1
fi
echo "consumer: installed package works both ways"

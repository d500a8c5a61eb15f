#!/usr/bin/env bash
# Meets the Debian packages as a user of the machine does: makes them with CPack (configure preset
# "deb", with Debian's build flags), installs them with dpkg -i, builds the integrator's program
# against /usr through pkg-config and find_package(FileOperate) with no prefix given, runs it and
# the installed fileop, reads the manual page, and purges the packages again (on failure too), so
# that dpkg keeps no trace of them.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-deb}"
cd "$ROOT"
source tools/packages.sh
# dpkg-shlibdeps (dpkg-dev) and file(1) make the dependencies; man-db reads the page.
install_packages cmake g++ make pkg-config liburing-dev libcli11-dev help2man dpkg-dev file man-db
WORK="$(mktemp -d "${TMPDIR:-/tmp}/file_operate_packages.XXXXXX")"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
packages=(fileop libfile-operate-dev libfile-operate1)
remove_packages() { $SUDO dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; }
trap 'remove_packages; rm -rf "$WORK"' EXIT

echo "== cpack -G DEB"
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake --preset deb -B "$BUILD_DIR" -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
  >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" >/dev/null
rm -f "$BUILD_DIR"/*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
version="$(sed -n 's/^#define FILE_OPERATE_VERSION_STRING "\(.*\)"$/\1/p' \
  "$BUILD_DIR/include/file_operate/Version.h")"
debs=()
for p in "${packages[@]}"; do
  deb="$(ls "$BUILD_DIR/${p}_${version}-"*.deb)"
  debs+=("$deb")
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
# The runtime package carries the soname in its name, as Debian names it.
dpkg-deb -x "${debs[2]}" "$WORK/runtime"
soname="$(readelf -d "$WORK"/runtime/usr/lib/*/libfile_operate.so.*.*.* |
  sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
if [[ "$soname" != libfile_operate.so.1 || ${packages[2]} != libfile-operate1 ]]; then
  echo "packages: soname $soname in package ${packages[2]}" >&2
  exit 1
fi

echo "== dpkg -i"
$SUDO dpkg -i "${debs[@]}" >/dev/null
installed=()
for p in "${packages[@]}"; do
  mapfile -t -O "${#installed[@]}" installed < <(dpkg -L "$p" | while read -r f; do
    [[ -f "$f" || -L "$f" ]] && echo "$f"; done)
done
printf '%s\n' "${installed[@]}" | LC_ALL=C sort

echo "== pkg-config --cflags --libs file_operate (against /usr)"
[[ "$(pkg-config --modversion file_operate)" == "$version" ]]
grep -qx 'License: Apache-2.0' "$(pkg-config --variable=pcfiledir file_operate)/file_operate.pc"
# shellcheck disable=SC2046  # the flags are meant to split
g++ -std=c++17 -o "$WORK/by-pkg-config" tests/consumer/main.cpp $(pkg-config --cflags --libs file_operate)
"$WORK/by-pkg-config" | tee "$WORK/by-pkg-config.out"
grep -qx "consumer: built against libfile_operate $version" "$WORK/by-pkg-config.out"

echo "== find_package(FileOperate) (against /usr)"
cmake -S tests/consumer -B "$WORK/by-cmake" >/dev/null
cmake --build "$WORK/by-cmake" >/dev/null
"$WORK/by-cmake/consumer"

echo "== fileop"
[[ "$(fileop --version)" == "fileop (libfile_operate) $version" ]]
(cd "$WORK" && fileop demo --frames 4 --frame-size 1M | tail -1)
rendered="$(MANWIDTH=100 man -P cat fileop 2>&1)"
for section in SUBCOMMANDS "EXIT STATUS" ENVIRONMENT EXAMPLES "SEE ALSO"; do
  grep -q "$section" <<<"$rendered" || { echo "packages: man fileop has no $section" >&2; exit 1; }
done
echo "man fileop: $(grep -c . <<<"$rendered") lines"

echo "== dpkg --purge"
remove_packages
for p in "${packages[@]}"; do
  if dpkg-query -W "$p" >/dev/null 2>&1; then
    echo "packages: dpkg still knows $p: $(dpkg-query -W -f='${Status}' "$p")" >&2
    exit 1
  fi
done
for f in "${installed[@]}"; do
  if [[ -e "$f" || -L "$f" ]]; then
    echo "packages: $f was left behind" >&2
    exit 1
  fi
done
echo "packages: made, installed, used and purged: ${packages[*]} $version"

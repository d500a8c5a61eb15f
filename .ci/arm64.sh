#!/usr/bin/env bash
# Cross-builds the library, fileop and the tests for 64-bit Arm with Debian's cross compiler, whose
# own C and C++ libraries the programs are built and run with, then runs the suite under
# qemu-user. The other arm64 libraries (liburing, GoogleTest, fuse3 for the tests' stalling file
# system) are Debian's arm64 packages, downloaded through an apt state of this script's own and
# unpacked into a directory of the build's: the host gets no arm64 package, no foreign
# architecture and no changed package list, and the script fails if an installed package changed
# version. Where qemu-user gives no io_uring, the ring tests skip with that reason and the rest
# still runs; .ci/guest_kernel.sh arm64 runs them on an arm64 kernel.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-aarch64}"
DEPS_DIR="${FILE_OPERATE_ARM64_DEPS_DIR:-$BUILD_DIR-deps}"
cd "$ROOT"
source tools/packages.sh

installed_versions() {
  dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} ${Version}\n' |
    awk '$1 == "ii" {print $2, $3}' | LC_ALL=C sort
}
before="$(installed_versions)"
install_packages cmake make pkg-config g++-aarch64-linux-gnu qemu-user libcli11-dev help2man

# apt-get with its own package lists, cache and (empty) status, for arm64 alone: it downloads,
# and dpkg never hears of it.
arm64_apt() {
  apt-get -q -o APT::Architecture=arm64 -o APT::Architectures=arm64 \
    -o Dir::State="$DEPS_DIR/apt" -o Dir::State::status="$DEPS_DIR/apt/status" \
    -o Dir::Cache="$DEPS_DIR/apt/cache" -o Debug::NoLocking=1 \
    -o APT::Sandbox::User="$(id -un)" "$@"
}
wanted="liburing2 liburing-dev libgtest-dev libgmock-dev libfuse3-3 libfuse3-dev"
if [[ "$(cat "$DEPS_DIR/root/.unpacked" 2>/dev/null)" != "$wanted" ]]; then
  rm -rf "$DEPS_DIR"
  mkdir -p "$DEPS_DIR/apt/lists/partial" "$DEPS_DIR/apt/cache/archives/partial" \
    "$DEPS_DIR/debs" "$DEPS_DIR/root"
  : >"$DEPS_DIR/apt/status"
  arm64_apt update -qq
  # shellcheck disable=SC2086  # one word per package
  (cd "$DEPS_DIR/debs" && arm64_apt download $wanted >/dev/null)
  for deb in "$DEPS_DIR"/debs/*.deb; do
    dpkg-deb -x "$deb" "$DEPS_DIR/root"
  done
  echo "$wanted" >"$DEPS_DIR/root/.unpacked"
fi
echo "arm64: $(cd "$DEPS_DIR/debs" && ls *.deb | tr '\n' ' ')unpacked into $DEPS_DIR/root"

changed="$(comm -23 <(echo "$before") <(installed_versions))"
if [[ -n "$changed" ]]; then
  echo "arm64: these host packages changed (version before):" >&2
  echo "$changed" >&2
  exit 1
fi
echo "arm64: no host package changed; foreign architectures:" \
  "$(dpkg --print-foreign-architectures | tr '\n' ' ')(none added)"

cmake --preset aarch64-linux-gnu -B "$BUILD_DIR" -DFILE_OPERATE_ARM64_DEPS="$DEPS_DIR/root" \
  ${FILE_OPERATE_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
for f in libfile_operate.so.1 tools/fileop; do
  echo "arm64: $f: $(readelf -h "$BUILD_DIR/$f" | sed -n 's/^ *Machine: *//p')"
done
# Under qemu-user the tests that need io_uring are listed as skipped; everything else runs.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"

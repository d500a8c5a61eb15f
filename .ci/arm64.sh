#!/usr/bin/env bash
# Cross-builds the library, fileop and the tests for 64-bit Arm with Debian's cross compiler and
# arm64 multiarch packages, then runs the suite under qemu-user. Where qemu-user gives no
# io_uring, the ring tests skip with that reason and the rest still runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-aarch64}"
cd "$ROOT"

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt_get() { $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@"; }

host=(cmake make pkg-config g++-aarch64-linux-gnu qemu-user libcli11-dev googletest help2man)
arm64=(libc6:arm64 libstdc++6:arm64 liburing-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
missing=()
for p in "${host[@]}" "${arm64[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${host[@]}" libc6:arm64 libstdc++6:arm64 \
    liburing-dev:arm64
  # GoogleTest for arm64 from the archive, or else built here from Debian's googletest sources.
  if ! apt_get install -y -qq --no-install-recommends libgtest-dev:arm64 libgmock-dev:arm64; then
    echo "arm64: no libgtest-dev:arm64; building GoogleTest from /usr/src/googletest"
    gtest_build="$BUILD_DIR-googletest"
    cmake -S /usr/src/googletest -B "$gtest_build" \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/aarch64-linux-gnu.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_build/prefix" >/dev/null
    cmake --build "$gtest_build" -j"$(nproc)" >/dev/null
    cmake --install "$gtest_build" >/dev/null
    export CMAKE_PREFIX_PATH="$gtest_build/prefix${CMAKE_PREFIX_PATH:+:$CMAKE_PREFIX_PATH}"
  fi
fi

cmake --preset aarch64-linux-gnu -B "$BUILD_DIR" ${FILE_OPERATE_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
for f in libfile_operate.so.1 tools/fileop; do
  echo "arm64: $f: $(readelf -h "$BUILD_DIR/$f" | sed -n 's/^ *Machine: *//p')"
done
# Under qemu-user the tests that need io_uring are listed as skipped; everything else runs.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"

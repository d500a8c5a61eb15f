# Sourced by the other scripts: installs what the build needs, then configures and builds.
# BUILD_DIR (default build) and FILE_OPERATE_CMAKE_ARGS may be set by the caller.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

source "$ROOT/tools/packages.sh"
install_packages cmake g++ make pkg-config liburing-dev libgtest-dev libgmock-dev libbenchmark-dev \
  libcli11-dev help2man python3 strace fuse3 libfuse3-dev

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILE_OPERATE_WERROR=ON \
  ${FILE_OPERATE_CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j"$(nproc)"

# Sourced by the other scripts: installs what the build needs, then configures and builds.
# BUILD_DIR (default build), FILE_OPERATE_CMAKE_ARGS and FILE_OPERATE_BUILD_TARGETS (the targets
# to build, separated by spaces; by default all) may be set by the caller.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

source "$ROOT/tools/packages.sh"
install_packages cmake g++ make pkg-config liburing-dev libgtest-dev libgmock-dev libbenchmark-dev \
  libcli11-dev help2man python3 strace fuse3 libfuse3-dev

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILE_OPERATE_WERROR=ON \
  ${FILE_OPERATE_CMAKE_ARGS:-}
_file_operate_targets=()
for _file_operate_target in ${FILE_OPERATE_BUILD_TARGETS:-}; do
  _file_operate_targets+=(--target "$_file_operate_target")
done
cmake --build "$BUILD_DIR" -j"$(nproc)" "${_file_operate_targets[@]}"

# Sourced by the other scripts: installs what the build needs, then configures and builds.
# BUILD_DIR (default build) and FILE_OPERATE_CMAKE_ARGS may be set by the caller.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

packages=(cmake g++ make pkg-config liburing-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILE_OPERATE_WERROR=ON \
  ${FILE_OPERATE_CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j"$(nproc)"

# Sourced by the CI scripts: run_presets PRESET... configures, builds and runs the whole suite
# under each configure preset of CMakePresets.json (each has build and test presets of the same
# name), printing the counts and the time of each; the first failure prints the log and exits.
source tools/packages.sh
# The sanitizer runtimes come with g++; the rest is what the normal build and its tests need.
install_packages cmake g++ make pkg-config liburing-dev libgtest-dev libgmock-dev libcli11-dev \
  help2man python3 strace fuse3 libfuse3-dev

run_presets() {
  local jobs log preset start
  jobs="$(nproc)"
  log="$(mktemp)"
  for preset in "$@"; do
    start=$SECONDS
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j"$jobs"; } >"$log" 2>&1
    then
      tail -n 60 "$log"
      rm -f "$log"
      exit 1
    fi
    ctest --preset "$preset" -j"$jobs" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
    grep -E 'tests passed|Total Test time' "$log"
    echo "$preset: $((SECONDS - start)) s"
  done
  rm -f "$log"
}

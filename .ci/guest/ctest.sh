#!/usr/bin/env bash
# Runs in the x86-64 guest (.ci/guest_kernel.sh): `ctest.sh OUT BUILD...` runs the whole suite of
# each build directory with ctest (only the tests that match the regular expression in OUT/only,
# where there is one), and writes each build's log, JUnit file and status ("EXIT SECONDS") into
# the result directory OUT, for the host to read.
set -u
out="$1"
shift
only=()
if [[ -s "$out/only" ]]; then
  only=(-R "$(cat "$out/only")")
fi
echo "guest: uname -r: $(uname -r), $(nproc) CPUs"
for build in "$@"; do
  name="$(basename "$build")"
  start=$SECONDS
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "${only[@]}" \
    --output-junit "$out/$name.xml" >"$out/$name.log" 2>&1
  rc=$?
  echo "$rc $((SECONDS - start))" >"$out/$name.status"
  echo "guest: $name: ctest exited $rc after $((SECONDS - start)) s"
done
sync

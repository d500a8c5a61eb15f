# Runs in the arm64 guest (busybox sh, from .ci/guest_kernel.sh arm64): every test that
# .ci/guest/arm64_tests.py wrote into OUT/tests (one script a test, t/N), JOBS at a time, each
# test's output into OUT/log.N and its exit status and seconds into OUT/rc.N, for the host to
# judge as ctest would.
B=/run/guest/busybox
export PATH=/run/guest/bin
out="$1"
jobs="$2"
if [ "${3:-}" = one ]; then
  start=$($B date +%s)
  $B sh "$out/t/$4" >"$out/log.$4" 2>&1
  rc=$?
  echo "$rc $(($($B date +%s) - start))" >"$out/rc.$4"
  exit 0
fi
echo "guest: uname -r: $($B uname -r), $($B nproc) CPUs, $($B ls "$out/t" | $B wc -l) tests"
start=$($B date +%s)
$B ls "$out/t" | $B sort -n | $B xargs -P "$jobs" -n 1 $B sh "$0" "$out" "$jobs" one
echo "guest: the tests ran $(($($B date +%s) - start)) s"
$B sync

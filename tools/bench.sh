#!/usr/bin/env bash
# Runs the benchmark suite once, on the disk's file system (BENCH_DISK_DIR, default /tmp) and on
# tmpfs (BENCH_TMPFS_DIR, default /dev/shm), and turns the run into a table of ratios to
# open/write/close (markdown) and a plot of throughput against size (PNG).
# BENCH_OUT (default $BUILD_DIR/bench-results) receives machine.txt, bench.json, bench.log,
# ratios.md, throughput.dat and write_throughput.png. BENCH_ROUNDS (default 7) and
# BENCH_MIN_TIME (seconds per benchmark and round, default 0.03) tune the run.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_packages gnuplot-nox python3

OUT="${BENCH_OUT:-$BUILD_DIR/bench-results}"
mkdir -p "$OUT"
DISK="${BENCH_DISK_DIR:-/tmp}"
TMPFS="${BENCH_TMPFS_DIR:-/dev/shm}"

{
  echo "kernel: $(uname -r)"
  lscpu | grep -E '^(Model name|Architecture|CPU\(s\)|Thread|Core|Socket)' | sed 's/  */ /g'
  for d in "$DISK" "$TMPFS"; do
    echo "$d: $(stat -f -c 'stat -f type %T, block size %S, %b blocks' "$d")," \
      "mounted as $(findmnt -n -T "$d" -o FSTYPE,SOURCE | tr -s ' ')"
  done
} | tee "$OUT/machine.txt"

BENCH_DISK_DIR="$DISK" BENCH_TMPFS_DIR="$TMPFS" BENCH_ROUNDS="${BENCH_ROUNDS:-7}" \
  "$BUILD_DIR/bench/file_operate_bench" --benchmark_min_time="${BENCH_MIN_TIME:-0.03}" \
  --benchmark_out="$OUT/bench.json" --benchmark_out_format=json >"$OUT/bench.log" 2>&1

python3 "$ROOT/tools/bench_report.py" "$OUT/bench.json" "$OUT"

gnuplot <<GNUPLOT
methods = "WriteFile WriteFileStdio WriteFileAppend open/write/close fopen/fwrite/fclose ofstream sendfile splice_pair memcpy"
set terminal pngcairo noenhanced size 1400,1000 font ",10"
array panels[4] = ["disk, fresh names", "disk, rewriting one path", "tmpfs, fresh names", "tmpfs, rewriting one path"]
set output "$OUT/write_throughput.png"
set multiplot layout 2,2 title "Whole-file write throughput, GB/s (median of rounds), one run, kernel $(uname -r)"
set logscale x 2
set logscale y 10
set xtics ("4K" 4096, "64K" 65536, "1M" 1048576, "16M" 16777216, "64M" 67108864)
set xrange [3000:90000000]
set xlabel "buffer size"
set ylabel "GB/s"
set key outside right top font ",8"
set grid
do for [i=0:3] {
  set title panels[i + 1]
  plot for [c=2:10] "$OUT/throughput.dat" index i using 1:c with linespoints \
       lt (c == 2 ? -1 : c) lw (c == 2 ? 3 : 1) title word(methods, c - 1)
}
unset multiplot
GNUPLOT
echo "results in $OUT: ratios.md, write_throughput.png"

#!/usr/bin/env bash
# usage: bash tools/bench.sh [--help]
# Runs the benchmark suite on the disk's file system (BENCH_DISK_DIR, default /tmp) and on tmpfs
# (BENCH_TMPFS_DIR, default /dev/shm), for both routes of the ring library: the default build
# ($BUILD_DIR, default build/) and one with every step on the ring (BENCH_RING_BUILD_DIR, default
# $BUILD_DIR-bench-ring-steps, built here with FILE_OPERATE_RING_STEPS=ON). The two alternate
# round by round, one process of each per round, in an order that turns with the round. The
# ring-steps build runs the write and removal benchmarks alone (all of them, so that its files
# meet the disk in the same order as the default build's); its WriteFile and RemoveFile enter the
# report, each against the plain baseline of its own process and round. fio runs beside them,
# one job at queue depth 1. The run becomes a table of ratios to open/write/close (markdown,
# which also says how much the figures moved between the rounds and against the stored run in
# bench/results/) and a plot of throughput against size (PNG).
# BENCH_OUT (default $BUILD_DIR/bench-results) receives machine.txt, rounds/ (the JSON of each
# round of each build: default-<r>.json, ring-<r>.json), bench.json (every round of both builds,
# merged), bench.log, fio.txt with fio-<fs>-<engine>-<bs>.json (fio's own JSON), ratios.md,
# throughput.dat and write_throughput.png.
# The rows of a hugetlb memfd need huge pages (2 MiB, one memfd of each size: 43): run as root,
# the script reserves 48 more through /proc/sys/vm/nr_hugepages and puts the count back at the
# end; otherwise those rows are missing and the report says why (machine.txt too).
# BENCH_ROUNDS (default 7) and BENCH_MIN_TIME (seconds per benchmark and round, default 0.03)
# tune the run. With BENCH_STORE=1 the run then becomes the stored one: machine.txt, fio.txt,
# ratios.md, throughput.dat and write_throughput.png replace those of bench/results/, and every
# copy of them in docs/performance.md (its tables and the report's sentences) is made anew
# (bench/bench_report.py --page).
if (($# > 0)); then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  [[ $1 == -h || $1 == --help ]] && exit 0
  exit 2
fi
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_packages gnuplot-nox python3 fio

OUT="${BENCH_OUT:-$BUILD_DIR/bench-results}"
RING_BUILD_DIR="${BENCH_RING_BUILD_DIR:-$BUILD_DIR-bench-ring-steps}"
ROUNDS="${BENCH_ROUNDS:-7}"
mkdir -p "$OUT/rounds"
rm -f "$OUT"/rounds/*.json "$OUT"/fio-*.json
DISK="${BENCH_DISK_DIR:-/tmp}"
TMPFS="${BENCH_TMPFS_DIR:-/dev/shm}"

cmake -S "$ROOT" -B "$RING_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILE_OPERATE_WERROR=ON \
  -DFILE_OPERATE_RING_STEPS=ON -DFILE_OPERATE_BUILD_BENCHMARKS=ON -DFILE_OPERATE_BUILD_TESTS=OFF \
  -DFILE_OPERATE_BUILD_TOOLS=OFF ${FILE_OPERATE_CMAKE_ARGS:-} >/dev/null
cmake --build "$RING_BUILD_DIR" -j"$(nproc)" --target file_operate_bench >/dev/null

HUGE_PAGES=48
if [[ $EUID -eq 0 && -w /proc/sys/vm/nr_hugepages ]]; then
  huge_before="$(cat /proc/sys/vm/nr_hugepages)"
  trap 'echo "$huge_before" >/proc/sys/vm/nr_hugepages' EXIT
  echo 1 >/proc/sys/vm/compact_memory || true
  echo $((huge_before + HUGE_PAGES)) >/proc/sys/vm/nr_hugepages
  huge_note="$(($(cat /proc/sys/vm/nr_hugepages) - huge_before)) of $HUGE_PAGES reserved for the run"
else
  huge_note="none reserved (the script does that as root): the hugetlb rows are missing"
fi

{
  echo "kernel: $(uname -r)"
  echo "huge pages: $huge_note"
  lscpu | grep -E '^(Model name|Architecture|CPU\(s\)|Thread|Core|Socket)' | sed 's/  */ /g'
  for d in "$DISK" "$TMPFS"; do
    echo "$d: $(stat -f -c 'stat -f type %T, block size %S, %b blocks' "$d")," \
      "mounted as $(findmnt -n -T "$d" -o FSTYPE,SOURCE | tr -s ' ')"
  done
  echo "started: $(date -u '+%Y-%m-%d %H:%M UTC'), $ROUNDS rounds"
} | tee "$OUT/machine.txt"

# One round of one build: run_round <default|ring> <round>.
run_round() {
  local build="$BUILD_DIR" filter="."
  if [[ $1 == ring ]]; then
    build="$RING_BUILD_DIR"
    filter='^(Write|Remove)/'
  fi
  BENCH_DISK_DIR="$DISK" BENCH_TMPFS_DIR="$TMPFS" BENCH_ROUNDS=1 BENCH_FIRST_ROUND="$2" \
    "$build/bench/file_operate_bench" --benchmark_min_time="${BENCH_MIN_TIME:-0.03}" \
    --benchmark_filter="$filter" --benchmark_out="$OUT/rounds/$1-$2.json" \
    --benchmark_out_format=json >>"$OUT/bench.log" 2>&1
}

: >"$OUT/bench.log"
for ((round = 0; round < ROUNDS; round++)); do
  if ((round % 2 == 0)); then order=(default ring); else order=(ring default); fi
  for build in "${order[@]}"; do
    echo "round $round: $build"
    run_round "$build" "$round"
  done
done

# fio, one job at queue depth 1, sequential writes from its own buffer into the page cache.
for d in "$DISK" "$TMPFS"; do
  fs=$([[ $d == "$TMPFS" ]] && echo tmpfs || echo disk)
  for engine in io_uring psync; do
    for bs in 16m 4k; do
      size=$([[ $bs == 16m ]] && echo 1g || echo 64m)
      fio --name="$fs-$engine-$bs" --directory="$d" --filename="fio_bench_$$" --rw=write \
        --bs="$bs" --size="$size" --ioengine="$engine" --iodepth=1 --numjobs=1 --unlink=1 \
        --output-format=json --output="$OUT/fio-$fs-$engine-$bs.json" >/dev/null
    done
  done
done
{
  echo "fio $(fio --version | sed 's/^fio-//'); for each file system, engine and block size:"
  echo "fio --name=<fs>-<engine>-<bs> --directory=<dir> --rw=write --bs=<bs>" \
    "--size=<1g for 16m, 64m for 4k> --ioengine=<engine> --iodepth=1 --numjobs=1 --unlink=1"
} >"$OUT/fio.txt"

against=()
if [[ -f $ROOT/bench/results/ratios.md ]]; then
  against=(--against "$ROOT/bench/results/ratios.md")
fi
python3 "$ROOT/bench/bench_report.py" "$OUT" "$OUT"/rounds/default-*.json \
  --ring-steps "$OUT"/rounds/ring-*.json --fio "$OUT"/fio-*.json "${against[@]}"

gnuplot <<GNUPLOT
array titles[11] = ["WriteFile", "WriteFile (ring steps)", "WriteFile (registered)", "WriteFileStdio", "WriteFileAppend", "open/write/close", "fopen/fwrite/fclose", "ofstream", "sendfile", "splice_pair", "memcpy"]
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
  plot for [c=2:12] "$OUT/throughput.dat" index i using 1:c with linespoints \
       lt (c == 2 ? -1 : c) lw (c <= 4 ? 3 : 1) title titles[c - 1]
}
unset multiplot
GNUPLOT
echo "results in $OUT: ratios.md, write_throughput.png"

if [[ ${BENCH_STORE:-0} == 1 ]]; then
  cp "$OUT"/{machine.txt,fio.txt,ratios.md,throughput.dat,write_throughput.png} "$ROOT/bench/results/"
  python3 "$ROOT/bench/bench_report.py" --page "$ROOT/docs/performance.md"
  echo "stored in $ROOT/bench/results/; docs/performance.md copies it"
fi

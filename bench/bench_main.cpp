// The benchmark suite of libfile_operate: the service's writes, removals and directory
// creation against the plain calls that a caller would write by hand, all in one run.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "file_operate/FileOperate.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::SilenceLog();         // RemoveFile logs a line per call; stderr would be timed with it.
  FileOperate::GetInstance();  // Rings up before the first timing.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// libFuzzer target: the input bytes are decoded into a sequence of service operations on paths
// from a small alphabet, run in a fresh scratch directory and checked step by step, and the tree
// at the end, against the in-memory model. Any difference aborts with the step that showed it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/op_model.h"
#include "support/scratch_dir.h"

namespace {

constexpr size_t kMaxSteps = 64;

void Fail(const std::string& what) {
  std::fprintf(stderr, "model mismatch: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScratchDir dir;
  OpModel model(dir.path());
  size_t at = 0;
  // Bytes past the end read as 0, so that a short input still gives whole steps.
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  for (size_t step = 0; step < kMaxSteps && at < size; ++step) {
    const std::string failure = model.Run(DecodeStep(next));
    if (!failure.empty()) {
      Fail("step " + std::to_string(step) + ": " + failure);
    }
  }
  const std::string failure = model.CheckTree();
  if (!failure.empty()) {
    Fail("tree: " + failure);
  }
  return 0;
}

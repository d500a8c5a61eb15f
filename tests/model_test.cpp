// Seeded sequences of operations on paths from a small alphabet, each result, log line and the
// tree afterwards checked against an in-memory model of the file system.
//
// A failure names its seed; FILE_OPERATE_MODEL_SEED=<seed> runs that seed alone (and
// FILE_OPERATE_MODEL_STEPS=<n> changes the number of steps).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/op_model.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"

namespace {

constexpr unsigned kSeeds = 100;
constexpr int kSteps = 300;

unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

TEST(Model, SeededSequencesMatchTheModel) {
  SKIP_WITHOUT_RINGS();
  std::vector<unsigned> seeds;
  if (std::getenv("FILE_OPERATE_MODEL_SEED") != nullptr) {
    seeds.push_back(static_cast<unsigned>(EnvNumber("FILE_OPERATE_MODEL_SEED", 0)));
  } else {
    for (unsigned s = 1; s <= kSeeds; ++s) seeds.push_back(s);
  }
  const int steps = static_cast<int>(EnvNumber("FILE_OPERATE_MODEL_STEPS", kSteps));
  int run = 0;
  for (const unsigned seed : seeds) {
    ScratchDir dir;
    OpModel model(dir.path());
    std::mt19937 rng(seed);
    std::string failure;
    int step = 0;
    for (; step < steps && failure.empty(); ++step) {
      failure = model.Run(DecodeStep([&] { return static_cast<uint8_t>(rng()); }));
      if (failure.empty() && step % 25 == 24) {
        failure = model.CheckTree();
      }
      ++run;
    }
    if (failure.empty()) {
      failure = model.CheckTree();
    }
    ASSERT_TRUE(failure.empty()) << "seed " << seed
                                 << " (replay with FILE_OPERATE_MODEL_SEED=" << seed << "), step "
                                 << step << ": " << failure;
  }
  std::printf("model: %zu seeds, %d steps\n", seeds.size(), run);
}

}  // namespace

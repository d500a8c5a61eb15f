// A test with a one-entry io_uring ring of its own, as the service sets its rings up: made before
// each test (which is skipped where the kernel gives none) and torn down after it. A fixture that
// adds to SetUp calls RingTest::SetUp() first and returns when IsSkipped().
#ifndef FILE_OPERATE_TESTS_SUPPORT_RING_TEST_H_
#define FILE_OPERATE_TESTS_SUPPORT_RING_TEST_H_

#include <gtest/gtest.h>
#include <liburing.h>

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int ret = io_uring_queue_init(1, &ring_, 0);
    if (ret < 0) {
      GTEST_SKIP() << "io_uring is not available: " << ret;
    }
    ringUp_ = true;
  }
  void TearDown() override {
    if (ringUp_) {
      io_uring_queue_exit(&ring_);
    }
  }

  io_uring ring_{};
  bool ringUp_ = false;  // False once a test has torn `ring_` down itself.
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_RING_TEST_H_

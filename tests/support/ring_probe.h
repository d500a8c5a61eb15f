// Whether this kernel lets the process set up an io_uring ring at all.
#ifndef FILE_OPERATE_TESTS_SUPPORT_RING_PROBE_H_
#define FILE_OPERATE_TESTS_SUPPORT_RING_PROBE_H_

#include <gtest/gtest.h>

bool RingsAvailable();

// Skips the current test where io_uring is missing or disabled.
#define SKIP_WITHOUT_RINGS()                                      \
  do {                                                            \
    if (!RingsAvailable()) {                                      \
      GTEST_SKIP() << "io_uring is not available on this kernel"; \
    }                                                             \
  } while (0)

#endif  // FILE_OPERATE_TESTS_SUPPORT_RING_PROBE_H_

/*
 * Sets up and tears down one trial ring on the first call and keeps that answer for later calls.
 */
#include "ring_probe.h"

#include <liburing.h>

bool RingsAvailable() {
  static const bool available = [] {
    io_uring ring{};
    if (io_uring_queue_init(1, &ring, 0) < 0) {
      return false;
    }
    io_uring_queue_exit(&ring);
    return true;
  }();
  return available;
}

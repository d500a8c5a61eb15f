// A one-entry ring whose registered restrictions allow only some opcodes: set up disabled,
// restricted, then enabled. The kernel fails any other request on it with -EACCES.
#ifndef FILE_OPERATE_TESTS_SUPPORT_RESTRICTED_RING_H_
#define FILE_OPERATE_TESTS_SUPPORT_RESTRICTED_RING_H_

#include <liburing.h>

#include <initializer_list>
#include <vector>

class RestrictedRing {
 public:
  explicit RestrictedRing(std::initializer_list<int> allowed = {IORING_OP_OPENAT}) {
    if (io_uring_queue_init(1, &ring_, IORING_SETUP_R_DISABLED) != 0) {
      return;
    }
    up_ = true;
    // The allowed opcodes are the only submissions, and no registration is allowed once the ring
    // is enabled (the one allowed is that of enabling it, which is done by then).
    std::vector<io_uring_restriction> only;
    for (const int opcode : allowed) {
      io_uring_restriction r{};
      r.opcode = IORING_RESTRICTION_SQE_OP;
      r.sqe_op = static_cast<__u8>(opcode);
      only.push_back(r);
    }
    io_uring_restriction enable{};
    enable.opcode = IORING_RESTRICTION_REGISTER_OP;
    enable.register_op = IORING_REGISTER_ENABLE_RINGS;
    only.push_back(enable);
    // Through io_uring_register itself: Debian's liburing exports no wrapper for these two.
    const auto fd = static_cast<unsigned>(ring_.ring_fd);
    ready_ = io_uring_register(fd, IORING_REGISTER_RESTRICTIONS, only.data(),
                               static_cast<unsigned>(only.size())) == 0 &&
             io_uring_register(fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) == 0;
  }
  ~RestrictedRing() {
    if (up_) {
      io_uring_queue_exit(&ring_);
    }
  }
  RestrictedRing(const RestrictedRing&) = delete;
  RestrictedRing& operator=(const RestrictedRing&) = delete;

  bool ready() const { return ready_; }
  io_uring* get() { return &ring_; }

 private:
  io_uring ring_{};
  bool up_ = false;
  bool ready_ = false;
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_RESTRICTED_RING_H_

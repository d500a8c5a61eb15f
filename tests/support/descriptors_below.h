// Holds every free descriptor below a number, so that the next descriptor made in this
// descriptor table is that number.
#ifndef FILE_OPERATE_TESTS_SUPPORT_DESCRIPTORS_BELOW_H_
#define FILE_OPERATE_TESTS_SUPPORT_DESCRIPTORS_BELOW_H_

#include <fcntl.h>
#include <unistd.h>

#include <vector>

// Each held descriptor is /dev/null; all are closed when the object goes.
class DescriptorsBelow {
 public:
  explicit DescriptorsBelow(int next) {
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < next) {
        if (fd < 0) {
          break;
        }
        held_.push_back(fd);
        continue;
      }
      ::close(fd);
      ok_ = fd == next;
      break;
    }
  }
  ~DescriptorsBelow() {
    for (const int fd : held_) {
      ::close(fd);
    }
  }
  DescriptorsBelow(const DescriptorsBelow&) = delete;
  DescriptorsBelow& operator=(const DescriptorsBelow&) = delete;

  // False when the next descriptor is not `next` (one above it was free, or none could be made).
  bool ok() const { return ok_; }

 private:
  std::vector<int> held_;
  bool ok_ = false;
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_DESCRIPTORS_BELOW_H_

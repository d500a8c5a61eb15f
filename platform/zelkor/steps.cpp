#include "zelkor/steps.h"

#include "zelkor/caller_context.h"
#include "zelkor/step_forms.h"

namespace zelkor {

bool RingStepsBuilt() {
#if defined(ZELKOR_RING_STEPS)
  return true;
#else
  return false;
#endif
}

bool ThreadSubmits() {
  // Nothing makes a thread share the leader's context again once it has stopped sharing it, so
  // the answer could only turn from true to false anyway; the latch makes that a guarantee.
  thread_local bool direct = false;
  if (!RingStepsBuilt() || direct) {
    return false;
  }
  direct = !CallerSharesLeadersContext();
  return !direct;
}

Steps Steps::For(io_uring* ring) { return Steps(ring, ring != nullptr && ThreadSubmits()); }

int Steps::OpenAt(int dirfd, const char* path, int flags, mode_t mode) const {
  return onRing_ ? ring::OpenAt(ring_, dirfd, path, flags, mode)
                 : direct::OpenAt(ring_, dirfd, path, flags, mode);
}

ssize_t Steps::Splice(int fdIn, loff_t* offIn, int fdOut, loff_t* offOut, size_t len,
                      unsigned int flags) const {
  return onRing_ ? ring::Splice(ring_, fdIn, offIn, fdOut, offOut, len, flags)
                 : direct::Splice(ring_, fdIn, offIn, fdOut, offOut, len, flags);
}

ssize_t Steps::Write(int fd, const void* buf, size_t count) const {
  return onRing_ ? ring::Write(ring_, fd, buf, count) : direct::Write(ring_, fd, buf, count);
}

ssize_t Steps::Read(int fd, void* buf, size_t count, off_t offset, int flags) const {
  return onRing_ ? ring::Read(ring_, fd, buf, count, offset, flags)
                 : direct::Read(ring_, fd, buf, count, offset, flags);
}

int Steps::Close(int fd) const {
  return onRing_ ? ring::Close(ring_, fd) : direct::Close(ring_, fd);
}

int Steps::UnlinkAt(int dirfd, const char* path, int flags) const {
  return onRing_ ? ring::UnlinkAt(ring_, dirfd, path, flags)
                 : direct::UnlinkAt(ring_, dirfd, path, flags);
}

}  // namespace zelkor

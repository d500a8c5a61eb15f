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

Steps Steps::For(io_uring* ring) {
  return Steps(ring, RingStepsBuilt() && ring != nullptr && CallerSharesLeadersContext());
}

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

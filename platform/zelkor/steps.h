// The steps of one call of the ring library: every open, transfer, close and removal that the
// call makes, each a drop-in for one system call. A call takes its Steps once, at its start
// (Steps::For), and all of its steps then run in one place: as submissions on the caller's ring,
// waited for to their completion (zelkor::ring), or as the system calls themselves
// (zelkor::direct). Each returns what its system call returns, -1 with errno set on failure.
//
// Where the steps run is one build-time choice, FILE_OPERATE_RING_STEPS (docs/design.md says
// what each build does); on the ring only for a thread whose context the ring's workers hold
// (caller_context.h).
//
// REQUIRES, in a build with FILE_OPERATE_RING_STEPS=ON: the thread group's leader does not
// unshare(2) its fs context or its descriptor table once it has made a call (caller_context.h
// says why this cannot be seen). Any other thread may.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_STEPS_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_STEPS_H_

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>

struct io_uring;

namespace zelkor {

// Whether this build puts the steps on the caller's ring (FILE_OPERATE_RING_STEPS=ON).
bool RingStepsBuilt();

// Whether the calls of the calling thread put their steps on the ring now (zelkor_thread_submits):
// in a build that does, while the thread's context is the one its ring's workers hold. Once
// false for a thread, false for good, so that a caller that took no ring lock on its answer never
// meets a step on the ring.
bool ThreadSubmits();

class Steps {
 public:
  // The steps of a call that the calling thread makes on `ring` now: on the ring when `ring` is
  // not null and ThreadSubmits(); otherwise as the system calls.
  static Steps For(io_uring* ring);

  // The caller's ring, wherever the steps run.
  io_uring* ring() const { return ring_; }
  bool onRing() const { return onRing_; }

  int OpenAt(int dirfd, const char* path, int flags, mode_t mode) const;
  ssize_t Splice(int fdIn, loff_t* offIn, int fdOut, loff_t* offOut, size_t len,
                 unsigned int flags) const;
  ssize_t Write(int fd, const void* buf, size_t count) const;
  // preadv2(fd, {buf, count}, 1, offset, flags): offset -1 reads at the file position.
  ssize_t Read(int fd, void* buf, size_t count, off_t offset, int flags) const;
  int Close(int fd) const;
  int UnlinkAt(int dirfd, const char* path, int flags) const;

 private:
  Steps(io_uring* ring, bool onRing) : ring_(ring), onRing_(onRing) {}

  io_uring* ring_;
  bool onRing_;
};

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_STEPS_H_

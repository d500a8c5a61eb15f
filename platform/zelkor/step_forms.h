// The two forms of each step of steps.h: on the ring (`zelkor::ring`) and as the system call
// (`zelkor::direct`). Both take the same arguments and return the same results; the ring
// library's calls make their steps through zelkor::Steps, which picks the form, and only it, the
// step tests and the step benchmarks name a form (these two through the table StepForms). The
// system calls that are never steps are in system_calls.h. None retries anything: the callers
// retry EINTR where the call may be repeated.
//
// Each ring form runs its step as one submission on `ring` (IORING_OP_OPENAT, _SPLICE, _WRITE,
// _READ, _CLOSE, _UNLINKAT) and waits for that request's own completion:
//   - a wait interrupted by a signal is resumed; the request is submitted once and its completion
//     taken once, recognised by a tag of its own (user_data), and any other completion found on
//     the ring (left there by the ring's owner) is dropped;
//   - a refused submission is taken back out of the ring, so no later submission runs it, and
//     fails the step with the ring's errno (EBUSY for EAGAIN, and when the ring took nothing at
//     all), never one that the system call gives for "nothing to move right now";
//   - a close that the kernel took but refused or cancelled before it ran is made with close(2);
//     one that ran is never made again, since its number may name another file by then; any
//     other step that the kernel cancelled before it ran (ECANCELED, which none of these system
//     calls gives) is made as the system call;
//   - a ring shared over fork(2) shares its queues but not liburing's record of them: when the
//     other process has submitted meanwhile, a step first brings the record up to the kernel's
//     head;
//   - a ring set up with IORING_SETUP_SQPOLL or _IOPOLL (whose requests this library cannot
//     submit and reap as it does), or a null one, fails every ring form with EINVAL; a close is
//     still made with close(2);
//   - the opcodes of the kernel are probed once per process, on a ring of the library's own (a
//     caller's ring may refuse the probe); a step whose opcode is missing, or a write or read at
//     the file position on a kernel without IORING_FEAT_RW_CUR_POS, runs as the system call.
// Arguments that the ring would read differently from the system call go to the system call,
// which fails them as it always does: a negative splice offset (-1 means "no offset" on the ring),
// splice flags outside SPLICE_F_MOVE/NONBLOCK/MORE/GIFT (the ring takes another bit as "fixed
// file"), and a read offset below -1. A read at an explicit offset is first checked with a
// zero-length preadv2 at that offset: the system call fails a pipe or an eventfd there with
// ESPIPE, where the ring would take the request and wait for bytes. So do a read at the file
// position without RWF_NOWAIT and a write where there is no position, on a non-blocking
// descriptor of a file that the ring can poll (a pipe, a socket, a terminal, an eventfd): the ring
// waits there until the file is ready, where the system call fails with EAGAIN. (Where pipes
// cannot read without waiting, as on 6.1, RWF_NOWAIT fails on a pipe with EOPNOTSUPP on the ring
// as in preadv2.) These never reach the ring.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_STEP_FORMS_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_STEP_FORMS_H_

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>

struct io_uring;

namespace zelkor {

namespace ring {

int OpenAt(io_uring* ring, int dirfd, const char* path, int flags, mode_t mode);
ssize_t Splice(io_uring* ring, int fdIn, loff_t* offIn, int fdOut, loff_t* offOut, size_t len,
               unsigned int flags);
ssize_t Write(io_uring* ring, int fd, const void* buf, size_t count);
ssize_t Read(io_uring* ring, int fd, void* buf, size_t count, off_t offset, int flags);
int Close(io_uring* ring, int fd);
int UnlinkAt(io_uring* ring, int dirfd, const char* path, int flags);

}  // namespace ring

// The system calls themselves; `ring` is not used.
namespace direct {

inline int OpenAt(io_uring* /*ring*/, int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
inline ssize_t Splice(io_uring* /*ring*/, int fdIn, loff_t* offIn, int fdOut, loff_t* offOut,
                      size_t len, unsigned int flags) {
  return ::splice(fdIn, offIn, fdOut, offOut, len, flags);
}
inline ssize_t Write(io_uring* /*ring*/, int fd, const void* buf, size_t count) {
  return ::write(fd, buf, count);
}
inline ssize_t Read(io_uring* /*ring*/, int fd, void* buf, size_t count, off_t offset, int flags) {
  iovec iov{buf, count};
  return ::preadv2(fd, &iov, 1, offset, flags);
}
inline int Close(io_uring* /*ring*/, int fd) { return ::close(fd); }
inline int UnlinkAt(io_uring* /*ring*/, int dirfd, const char* path, int flags) {
  return ::unlinkat(dirfd, path, flags);
}

}  // namespace direct

// Both forms of every step as values, for code that runs one case through either form (the step
// tests and the step benchmarks).
struct StepForms {
  const char* name;
  int (*openAt)(io_uring*, int, const char*, int, mode_t);
  ssize_t (*splice)(io_uring*, int, loff_t*, int, loff_t*, size_t, unsigned int);
  ssize_t (*write)(io_uring*, int, const void*, size_t);
  ssize_t (*read)(io_uring*, int, void*, size_t, off_t, int);
  int (*close)(io_uring*, int);
  int (*unlinkAt)(io_uring*, int, const char*, int);
};
inline constexpr StepForms kRingForms{"ring",      &ring::OpenAt, &ring::Splice,  &ring::Write,
                                      &ring::Read, &ring::Close,  &ring::UnlinkAt};
inline constexpr StepForms kDirectForms{"direct",         &direct::OpenAt, &direct::Splice,
                                        &direct::Write,   &direct::Read,   &direct::Close,
                                        &direct::UnlinkAt};

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_STEP_FORMS_H_

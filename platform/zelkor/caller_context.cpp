#include "zelkor/caller_context.h"

#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zelkor {
namespace {

// kcmp(2) says 0 when both tasks share the resource, and fails (-1) where it cannot tell.
bool Share(pid_t a, pid_t b, int type) { return ::syscall(SYS_kcmp, a, b, type, 0UL, 0UL) == 0; }

// Whether the calling thread shares each of `types` with the thread group's leader.
template <typename... Types>
bool SharesWithLeader(Types... types) {
  const int savedErrno = errno;
  const pid_t leader = ::getpid();
  const pid_t self = ::gettid();
  const bool shares = self == leader || (Share(leader, self, types) && ...);
  errno = savedErrno;
  return shares;
}

}  // namespace

bool CallerSharesLeadersContext() { return SharesWithLeader(KCMP_FS, KCMP_FILES); }

bool CallerSharesLeadersDescriptors() { return SharesWithLeader(KCMP_FILES); }

Sharing ThreadsShareDescriptors(pid_t a, pid_t b) {
  if (a == b) {
    return Sharing::kYes;
  }
  const int savedErrno = errno;
  Sharing sharing = Sharing::kUnknown;
  if (Share(a, b, KCMP_FILES)) {
    sharing = Sharing::kYes;
  } else if (Share(a, b, KCMP_VM)) {
    // A thread that is exiting has let go of its memory before its descriptor table (and its
    // joiner may already be back): only one that still shares the memory has a table of its own.
    sharing = Sharing::kNo;
  }
  errno = savedErrno;
  return sharing;
}

}  // namespace zelkor

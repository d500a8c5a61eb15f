// Whether the calling thread's file-system context and descriptor table are the ones that its
// io_uring workers hold.
//
// The kernel runs many ring requests (creating opens, splices, unlinks, buffered writes) in
// io-wq worker threads of the submitting thread, and a worker keeps the cwd, root and umask
// (the fs context) and the descriptor table that its thread had when the worker was made, for
// as long as the worker lives: an idle worker stays. After its thread has unshare(2)d either
// one, a path or descriptor number on the ring would be resolved in the old one: another
// directory's file truncated, the umask ignored, a chroot escaped, another file's bytes read.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_CALLER_CONTEXT_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_CALLER_CONTEXT_H_

#include <sys/types.h>

namespace zelkor {

// True when the calling thread shares both its fs context and its descriptor table with the
// thread group's leader (kcmp(2), two system calls; none for the leader itself). Nothing makes a
// thread share them again once it has unshared them, so such a thread has had them since it was
// made, and its workers hold them too. False for every other thread, also one whose workers
// would match (a thread made without CLONE_FS or CLONE_FILES, or that unshared before its first
// ring request), and wherever the check cannot be made (a kernel without kcmp, a seccomp filter
// that refuses it, a leader that has exited): the caller then makes its steps as the system
// calls. What this cannot see is the leader itself unsharing after it has submitted requests:
// its workers keep the context it had. Keeps errno.
bool CallerSharesLeadersContext();

// True when the calling thread shares its descriptor table with the thread group's leader (one
// kcmp(2); none for the leader itself), so that a descriptor number kept by one thread means the
// same to it: false for a thread with a table of its own, and where kcmp cannot tell. Keeps errno.
bool CallerSharesLeadersDescriptors();

// Whether the threads `a` and `b` of this process share one descriptor table (kcmp(2)): kNo when
// they share the memory but not the table, kUnknown when `a` has exited or is exiting (or kcmp
// cannot tell). Keeps errno.
enum class Sharing { kYes, kNo, kUnknown };
Sharing ThreadsShareDescriptors(pid_t a, pid_t b);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_CALLER_CONTEXT_H_

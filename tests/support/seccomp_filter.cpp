/*
 * Assembles a short BPF program that the kernel runs on later system calls. It compares the
 * architecture, then the call number, then half of one argument, and allows the call at the first
 * mismatch.
 */
#include "seccomp_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

bool FailSystemCall(long nr, int err, int argIndex, uint32_t argValue) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  const bool anyArg = argIndex < 0 || argIndex > 5;
  // The low half of a 64-bit argument, on these little-endian machines.
  const auto argAt = static_cast<uint32_t>(
      offsetof(seccomp_data, args) + sizeof(uint64_t) * static_cast<size_t>(anyArg ? 0 : argIndex));
  const uint32_t refuse = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA);
  // A jump of 1, 0 skips one instruction on a match, so a mismatch falls into the return right
  // below it. With anyArg set, that return refuses too, so the loaded argument no longer matters.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argAt),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, argValue, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, anyArg ? refuse : SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, refuse),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without CAP_SYS_ADMIN, the kernel takes a filter only once no_new_privs is set, so the prctl
  // comes first.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

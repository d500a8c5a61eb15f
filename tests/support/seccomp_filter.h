// Makes one system call fail on demand, as a kernel or a sandbox that refuses it would: a seccomp
// filter, for the calling thread and every thread and process it makes from then on. Meant for a
// forked child (child.h): nothing takes a filter away again.
#ifndef FILE_OPERATE_TESTS_SUPPORT_SECCOMP_FILTER_H_
#define FILE_OPERATE_TESTS_SUPPORT_SECCOMP_FILTER_H_

#include <cstdint>

// Makes system call `nr` fail with `err` from now on; with `argIndex` 0-5, only where that
// argument's low 32 bits are `argValue`. False where no filter can be installed (another
// architecture than x86-64 and arm64, or a kernel without seccomp).
bool FailSystemCall(long nr, int err, int argIndex = -1, uint32_t argValue = 0);

#endif  // FILE_OPERATE_TESTS_SUPPORT_SECCOMP_FILTER_H_

// What the kernel shows of an io_uring ring in /proc/self/fdinfo: its submission queue's tail
// (the entries published to the kernel) and head (the entries the kernel took). Works with any
// ring library, since it reads the kernel's own account.
#ifndef FILE_OPERATE_TESTS_SUPPORT_RING_FDINFO_H_
#define FILE_OPERATE_TESTS_SUPPORT_RING_FDINFO_H_

struct SqCounters {
  long head = -1;  // SqHead; -1 when not shown
  long tail = -1;  // SqTail; -1 when not shown
};

SqCounters ReadSqCounters(int ringFd);

#endif  // FILE_OPERATE_TESTS_SUPPORT_RING_FDINFO_H_

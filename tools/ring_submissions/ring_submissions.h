// The io_uring submissions that the kernel has counted on the rings of this process, read from
// /proc: every descriptor whose link reads "anon_inode:[io_uring]" is a ring, and the "SqTail:"
// line of its /proc/self/fdinfo entry is the number of entries placed on its submission queue
// since it was set up. Nothing here touches a ring: a reader sees what the library did, not
// what it says it did. Read by fileop demo (its "submitted" column) and by the tests that ask
// where the ring library's steps ran; a library of its own (file_operate_ring_submissions), so
// that neither reaches into the other's files.
#ifndef FILE_OPERATE_TOOLS_RING_SUBMISSIONS_RING_SUBMISSIONS_H_
#define FILE_OPERATE_TOOLS_RING_SUBMISSIONS_RING_SUBMISSIONS_H_

#include <cstdint>
#include <map>
#include <optional>

// What the kernel shows of one ring's submission queue: its tail (the entries published to the
// kernel) and its head (the entries the kernel took); -1 where the line is not shown.
struct SqCounters {
  long head = -1;
  long tail = -1;
};

// The counters of the ring at descriptor `ringFd` of this process.
SqCounters ReadSqCounters(int ringFd);

// The submission tail of each ring of this process, by descriptor.
using RingTails = std::map<int, uint32_t>;

// Every ring of this process with its tail now; empty optional when /proc cannot be read.
std::optional<RingTails> ReadRingTails();

// The submissions made since `before` was read, summed over the rings there are now: a ring's
// rise over its tail in `before` (its whole tail if it is new). The tail is a 32-bit counter,
// so a ring may make at most 2^32 - 1 submissions between the two readings. Empty optional
// when /proc cannot be read.
std::optional<uint64_t> RingSubmissionsSince(const RingTails& before);

#endif  // FILE_OPERATE_TOOLS_RING_SUBMISSIONS_RING_SUBMISSIONS_H_

// Which process owns the rings of each service instance, and the fork handlers that keep a fork
// from splitting a ring call in two.
#ifndef FILE_OPERATE_SRC_RING_OWNERS_H_
#define FILE_OPERATE_SRC_RING_OWNERS_H_

#include <mutex>

class FileOperate;

// Records that `service`'s rings were just set up by this process. `locks` are its three ring
// locks: every fork waits for them (the fork handlers, installed on the first call, hold them
// across the fork), so no ring call is in flight when a child is made.
void AddRingOwner(const FileOperate* service, std::mutex* const (&locks)[3]);

// Forgets `service` (its instance is going away): the fork handlers no longer take its locks.
void RemoveRingOwner(const FileOperate* service);

// True if `service`'s rings were set up by this process: false in any child made since, whatever
// its pid, which must leave the parent's rings alone. Makes no system call and takes no lock,
// unless a fork is waiting for the ring locks: then it waits for that fork first, so that a thread
// that calls in a loop cannot keep a fork waiting for good.
bool RingsOwnedHere(const FileOperate* service);

#endif  // FILE_OPERATE_SRC_RING_OWNERS_H_

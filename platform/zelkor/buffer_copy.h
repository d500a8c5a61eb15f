// Moving the bytes of a buffer descriptor into a file: the write step of the ring file-I/O
// library, chosen per kind of buffer and of destination.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_COPY_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_COPY_H_

#include <cstdint>

#include "zelkor/steps.h"

namespace zelkor {

// What a write needs to know of its destination.
struct Destination {
  bool atStart = false;  // Still where the open left it, at the start of the file.
  // A pipe or a socket, which would keep references to the pages spliced or sent into it: it
  // only ever gets copies. Never one that zelkor_open_sync opened: it refuses FIFOs, and no
  // open(2) opens a socket.
  bool stream = false;
};

// Buffers up to this many bytes from a file or memfd go through one sendfile(2); larger ones
// through the pipe pair of their ring.
constexpr uint32_t kSendfileMaxBytes = 64U << 10;

// Writes the first `count` bytes of `bufferFd` to the start of `fd`, going on after short
// transfers, without ever waiting for bytes that the buffer does not hold yet, through `steps`
// (the pipe pair it takes is kept for the steps' ring). `dest` says whether
// `fd` is known to be at its start still, and whether it is a pipe or socket, which only ever
// gets copies of the bytes, never references to the buffer's pages.
// Returns the bytes written, or a negative errno when none were.
int32_t CopyBuffer(const Steps& steps, int fd, uint32_t count, int bufferFd,
                   const Destination& dest);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_COPY_H_

// Moving the bytes of a buffer descriptor into a file: the write step of the ring file-I/O
// library, chosen per kind of buffer and of destination.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_COPY_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_COPY_H_

#include <cstdint>

#include "zelkor/steps.h"

namespace zelkor {

// Buffers up to this many bytes from a file or memfd go through one sendfile(2); larger ones
// through the pipe pair of their ring.
constexpr uint32_t kSendfileMaxBytes = 64U << 10;

// Writes the first `count` bytes of `bufferFd` to `fd`, from its position (the caller has put it
// at the start), going on after short transfers, without ever waiting for bytes that the buffer
// does not hold yet, through `steps`. `toStream` says that `fd` is a pipe or socket, which would
// keep references to pages spliced or sent into it: it only ever gets copies of the bytes.
// Returns the bytes written, or a negative errno when none were.
int32_t CopyBuffer(const Steps& steps, int fd, uint32_t count, int bufferFd, bool toStream);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_COPY_H_

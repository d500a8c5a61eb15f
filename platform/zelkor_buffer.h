// Moving the bytes of a buffer descriptor into a file: the write step of the ring file-I/O
// library, chosen per kind of buffer.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_H_

#include <cstdint>

namespace zelkor {

// Buffers up to this many bytes from a file or memfd go through one sendfile(2); larger ones
// through the pipe pair of their ring.
constexpr uint32_t kSendfileMaxBytes = 64U << 10;

// Writes the first `count` bytes of `bufferFd` to the start of `fd`, going on after short
// transfers, without ever waiting for bytes that the buffer does not hold yet. `key` names the
// caller's ring: calls with one key never overlap, so they may share one pipe pair. `atStart`
// tells that `fd` is known to be at the start of its file still, so it need not be moved there.
// Returns the bytes written, or a negative errno when none were.
int32_t CopyBuffer(const void* key, int fd, uint32_t count, int bufferFd, bool atStart);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_H_

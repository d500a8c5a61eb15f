// How each kind of buffer descriptor reaches the destination, fastest first, and why a pipe or
// socket handed in as the destination only ever gets copies: docs/design.md tells the routes.
#include "zelkor/buffer_copy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <utility>

#include "sysio/move_all.h"
#include "zelkor/buffer_mapping.h"
#include "zelkor/caller_context.h"
#include "zelkor/pipe_pool.h"
#include "zelkor/registered_buffers.h"
#include "zelkor/steps.h"
#include "zelkor/system_calls.h"

namespace zelkor {
namespace {

using sysio::MoveAll;
using sysio::Moved;

constexpr size_t kRoundBytes = 1U << 20;    // The pipe size asked for.
constexpr size_t kBounceBytes = 64U << 10;  // Bounce buffer: what a socket holds, a few times.

// Whether a transfer failed at once because the descriptor cannot be used that way at all (no
// splice support, no reading at an offset), rather than on the way.
bool RouteUnsupported(const Moved& moved) {
  return moved.bytes == 0 && (moved.error == EINVAL || moved.error == ESPIPE);
}

// The call's result: the bytes written, or the negative errno when none were. EAGAIN only says
// that the buffer held nothing right now: 0.
int32_t BytesOrError(const Moved& moved) {
  if (moved.bytes == 0 && moved.error != 0 && moved.error != EAGAIN) {
    return -moved.error;
  }
  return static_cast<int32_t>(moved.bytes);
}

// Moves `len` bytes through a store between the buffer and the destination (a pipe, a bounce
// buffer): `fill(want)` puts up to `want` new bytes into the store when it is empty, and
// `drain(at, held)` moves up to the `held` bytes that are left in it, from offset `at` of what
// the last fill put there, on to the destination. Counts what reached the destination;
// `*stranded` is what the store still held when the transfer stopped.
template <typename Fill, typename Drain>
Moved Relay(uint64_t len, Fill fill, Drain drain, uint64_t* stranded) {
  uint64_t filled = 0;
  uint64_t held = 0;
  const Moved moved = MoveAll(len, [&](uint64_t left, uint64_t /*done*/) -> ssize_t {
    if (held == 0) {
      const ssize_t got = fill(left);
      if (got <= 0) {
        return got;
      }
      filled = held = static_cast<uint64_t>(got);
    }
    const ssize_t out = drain(filled - held, held);
    if (out > 0) {
      held -= static_cast<uint64_t>(out);
    }
    return out;
  });
  *stranded = held;
  return moved;
}

// The destination of a write and the steps of the call that writes it.
struct Target {
  const Steps& steps;
  int fd;
};

// Writes `len` bytes from `src` to the target at its position.
Moved WriteAll(const Target& to, const unsigned char* src, size_t len) {
  return MoveAll(len, [&](uint64_t left, uint64_t done) {
    return to.steps.Write(to.fd, src + done, static_cast<size_t>(left));
  });
}

// A file's bytes [0, len) through sendfile(2). `unsupported` is set when the file cannot be
// spliced from at all.
Moved SendFile(const Target& to, int src, uint64_t len, bool* unsupported) {
  off_t offset = 0;
  const Moved moved = MoveAll(len, [&](uint64_t left, uint64_t /*done*/) {
    return sys::SendFile(to.fd, src, &offset, std::min<uint64_t>(left, INT_MAX));
  });
  *unsupported = RouteUnsupported(moved);
  return moved;
}

// A file's bytes [0, len) spliced into the ring's pipe pair and out to `fd`, a pipe at a time.
// `unsupported` is set when the file cannot be spliced from at all, or no pipe can be made.
Moved SplicePair(const Target& to, int src, uint64_t len, bool* unsupported) {
  // Steps on the ring imply that the caller shares the leader's descriptor table.
  PipePair pair = TakePipePair(to.steps.ring(), kRoundBytes,
                               to.steps.onRing() || CallerSharesLeadersDescriptors());
  if (pair.read.get() < 0) {
    *unsupported = true;
    return Moved{};
  }
  loff_t offset = 0;
  uint64_t stranded = 0;
  const Moved moved = Relay(
      len,
      [&](uint64_t want) {
        return to.steps.Splice(src, &offset, pair.write.get(), nullptr,
                               std::min<uint64_t>(want, pair.capacity), SPLICE_F_MOVE);
      },
      [&](uint64_t /*at*/, uint64_t held) {
        return to.steps.Splice(pair.read.get(), nullptr, to.fd, nullptr, held, SPLICE_F_MOVE);
      },
      &stranded);
  *unsupported = RouteUnsupported(moved);
  KeepPipePair(std::move(pair), stranded == 0);
  return moved;
}

// A pipe's bytes, as many as it holds now (up to `len`), spliced straight to `fd`.
Moved SpliceFromPipe(const Target& to, int src, uint64_t len, bool* unsupported) {
  const Moved moved = MoveAll(len, [&](uint64_t left, uint64_t /*done*/) -> ssize_t {
    int held = 0;
    if (sys::BytesHeld(src, &held) != 0 || held <= 0) {
      return 0;  // Nothing there now: the writer is gone (the end) or has not written it yet.
    }
    return to.steps.Splice(src, nullptr, to.fd, nullptr,
                           std::min<uint64_t>(left, static_cast<uint64_t>(held)), SPLICE_F_MOVE);
  });
  *unsupported = RouteUnsupported(moved);
  return moved;
}

// Writes `len` bytes of a dma-buf's (or any buffer's) mapping at `data`, between the sync calls
// that a dma-buf asks for: the start before the first byte is read, the end after the last, on
// every way out.
Moved WriteMapped(const Target& to, int src, const unsigned char* data, uint64_t len) {
  const DmaBufReadBracket bracket(src);
  if (bracket.error() != 0) {
    Moved failed;
    failed.error = bracket.error();
    return failed;
  }
  return WriteAll(to, data, static_cast<size_t>(len));
}

// The buffer's first `len` bytes through a mapping made for this call and released before it
// returns.
Moved WriteFromMapping(const Target& to, int src, const struct stat& st, uint64_t len) {
  const BufferMapping mapping(src, st, static_cast<size_t>(len));
  if (mapping.data() == nullptr) {
    Moved failed;
    failed.error = mapping.error();
    return failed;
  }
  return WriteMapped(to, src, mapping.data(), len);
}

// A registered buffer's first `count` bytes from its kept mapping, when `src` still names the
// registered file and it holds them: true with the result in `*result`. False for any other
// buffer, which takes the other routes.
bool WriteRegistered(const Target& to, int src, uint32_t count, int32_t* result) {
  const RegisteredBuffer held = RegisteredBuffer::Find(src);
  if (!held) {
    return false;
  }
  struct stat st {};
  if (sys::Fstat(src, &st) != 0 || !held.Covers(st, count)) {
    return false;  // Another file by now (the number was reused), or shorter than `count`.
  }
  const Moved moved =
      held.dmaBuf() ? WriteMapped(to, src, held.data(), count) : WriteAll(to, held.data(), count);
  *result = BytesOrError(moved);
  return true;
}

// One read that never waits: RWF_NOWAIT where the descriptor takes it, else a poll that finds
// bytes ready first. `*offset` is where to read; a descriptor that has no offsets (a socket, a
// pipe, a terminal) sets it to -1 on the first read and is read at its own position from then
// on. The caller's offset and file status flags are left alone.
ssize_t ReadNow(const Steps& steps, int src, unsigned char* buf, size_t len, off_t* offset) {
  for (;;) {
    const ssize_t n = steps.Read(src, buf, len, *offset, RWF_NOWAIT);
    if (n >= 0 || errno == EAGAIN) {
      return n;
    }
    if (errno == ESPIPE && *offset >= 0) {
      *offset = -1;
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EOPNOTSUPP) {
      return -1;
    }
    pollfd pfd{src, POLLIN, 0};
    const int ready = sys::Poll(&pfd, 1, 0);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      errno = ready == 0 ? EAGAIN : errno;
      return -1;
    }
    // Bytes are ready: a read of them takes what is there without waiting.
    const ssize_t got = steps.Read(src, buf, len, *offset, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got;
  }
}

// Reads the buffer's first `len` bytes into a bounce buffer, chunk by chunk, and writes each to
// `fd` from there. A file that holds bytes (`fromFile`) is read with pread(2), which waits on the
// file system alone; anything else with reads that never wait (ReadNow).
Moved CopyThroughBounceBuffer(const Target& to, int src, uint64_t len, bool fromFile) {
  const size_t chunk = std::min<uint64_t>(len, kBounceBytes);
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunk]);
  if (!buf) {
    Moved failed;
    failed.error = ENOMEM;
    return failed;
  }
  off_t offset = 0;
  uint64_t stranded = 0;
  return Relay(
      len,
      [&](uint64_t want) {
        const auto ask = static_cast<size_t>(std::min<uint64_t>(want, chunk));
        const ssize_t got = fromFile ? to.steps.Read(src, buf.get(), ask, offset, 0)
                                     : ReadNow(to.steps, src, buf.get(), ask, &offset);
        if (got > 0 && offset >= 0) {
          offset += got;
        }
        return got;
      },
      [&](uint64_t at, uint64_t held) {
        return to.steps.Write(to.fd, buf.get() + at, static_cast<size_t>(held));
      },
      &stranded);
}

}  // namespace

int32_t CopyBuffer(const Steps& steps, int fd, uint32_t count, int bufferFd, bool toStream) {
  const Target to{steps, fd};
  int32_t registered = 0;
  if (AnyRegistered() && WriteRegistered(to, bufferFd, count, &registered)) {
    return registered;
  }
  if (!toStream) {
    // A file or memfd, the common case, is tried first without asking what the descriptor is:
    // that costs a system call on the path of every write. Reading at an offset fails at once
    // (ESPIPE or EINVAL) for pipes, sockets and the other descriptors that could make a read
    // wait, and for those that map but do not splice; only then is the kind looked up. The
    // transfer stops at the end of the file, so a shorter file gives a short result.
    bool unsupported = false;
    // sendfile(2) has no ring form: where the steps run on the ring, small writes take the
    // pipe pair too, so that every byte moves through a submission.
    const Moved moved = count <= kSendfileMaxBytes && !steps.onRing()
                            ? SendFile(to, bufferFd, count, &unsupported)
                            : SplicePair(to, bufferFd, count, &unsupported);
    if (!unsupported) {
      return BytesOrError(moved);
    }
  }
  struct stat st {};
  if (sys::Fstat(bufferFd, &st) != 0) {
    return -errno;
  }
  const bool pipe = S_ISFIFO(st.st_mode);
  if (pipe && !toStream) {
    bool unsupported = false;
    const Moved spliced = SpliceFromPipe(to, bufferFd, count, &unsupported);
    if (!unsupported) {
      return BytesOrError(spliced);
    }
  } else if (S_ISREG(st.st_mode) && st.st_size > 0 && toStream) {
    const Moved copied = CopyThroughBounceBuffer(to, bufferFd, count, true);
    if (!RouteUnsupported(copied)) {
      return BytesOrError(copied);
    }
  }
  if (!pipe && st.st_size > 0) {
    // A dma-buf (or a file that neither splices nor reads) reports its length and maps.
    const auto len = std::min<uint64_t>(count, static_cast<uint64_t>(st.st_size));
    const Moved mapped = WriteFromMapping(to, bufferFd, st, len);
    if (mapped.bytes > 0 || (mapped.error != ENODEV && mapped.error != EACCES)) {
      return BytesOrError(mapped);
    }
  }
  return BytesOrError(CopyThroughBounceBuffer(to, bufferFd, count, false));
}

}  // namespace zelkor

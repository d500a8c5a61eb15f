// The buffers that callers registered (zelkor_register_buffer): a fixed table of entries, each a
// descriptor number, the file it named at registration and a read-only mapping of that file's
// bytes, kept until the buffer is unregistered or the process ends.
//
// An entry's life: free -> live (registered: its mapping is made and its fields are set, under
// the table's mutex) -> closing (unregistered, or replaced by a registration of its number for
// another file: no write takes it any more) -> free (once the writes that held it are done: its
// mapping is released). A write holds an entry by a count of its own (refs) and never takes the
// mutex: it counts itself in, then looks at the state again, and gives the entry back unless it is
// still live; whoever closes the entry sets the state first and then waits for the count to reach
// 0, so that no mapping is released under a write that reads it. The mutex orders registrations
// and unregistrations among themselves; nothing is waited for under it but a mapping being made.
//
// fork(2): a fork waits until no registration is inside the mutex. The child, which has only the
// forking thread, counts no write in any entry, and finishes the unregistrations that other
// threads had begun: its copy of their mappings is released. Its entries are its own from then
// on: a child's unregistration leaves the parent's mapping alone.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_REGISTERED_BUFFERS_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_REGISTERED_BUFFERS_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace zelkor {

// How many buffers can be registered at once.
constexpr int kMaxRegisteredBuffers = 64;

// Registers the buffer behind `fd`: maps its current bytes and keeps the mapping. An entry of `fd`
// for another file (its number was closed and reused) is replaced. Returns 0 or a negative errno:
// -EBADF (`fd` is not open), -ENODEV (a pipe or socket, or anything else that does not map),
// -EINVAL (it holds no bytes), -EEXIST (`fd` is registered for this file already), -ENOSPC (the
// table is full), or the errno of the mapping or of a dma-buf's sync.
int RegisterBuffer(int fd);

// Unregisters `fd`, whatever it names now, once the writes that use its mapping are done, and
// releases the mapping. Returns 0, or -ENOENT when `fd` is not registered.
int UnregisterBuffer(int fd);

// Whether any buffer is registered: one load, on the path of every write.
bool AnyRegistered();

// A hold on the entry of a registered descriptor: its mapping stays while the hold lives.
class RegisteredBuffer {
 public:
  // The entry of `fd`, or an empty hold. Takes no lock and makes no system call.
  static RegisteredBuffer Find(int fd);

  RegisteredBuffer() = default;
  ~RegisteredBuffer();
  RegisteredBuffer(RegisteredBuffer&& other) noexcept;
  RegisteredBuffer& operator=(RegisteredBuffer&&) = delete;
  RegisteredBuffer(const RegisteredBuffer&) = delete;
  RegisteredBuffer& operator=(const RegisteredBuffer&) = delete;

  explicit operator bool() const { return entry_ != nullptr; }

  // Whether the mapping holds the first `count` bytes of the file `st`, the buffer's status now:
  // the file registered, and neither it nor the mapping shorter than `count`.
  bool Covers(const struct stat& st, uint64_t count) const;
  const unsigned char* data() const;
  // Whether the buffer is a dma-buf, whose mapping is read between the sync calls.
  bool dmaBuf() const;

  struct Entry;

 private:
  explicit RegisteredBuffer(Entry* entry) : entry_(entry) {}
  Entry* entry_ = nullptr;
};

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_REGISTERED_BUFFERS_H_

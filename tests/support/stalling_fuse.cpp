// A FUSE file system whose writes do not answer until they are let go, as a destination whose
// daemon has stopped or whose server has gone (a hard NFS mount) never answers: files are made,
// truncated, looked at and removed at once, but each write first says that it has arrived (a byte
// on NOTIFY_FD) and then waits until RELEASE_FD is closed. The files live in memory.
//
// Usage: stalling_fuse MOUNTPOINT NOTIFY_FD RELEASE_FD (in the foreground, until unmounted; a
// byte 'i' on NOTIFY_FD says that the file system is mounted).
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
std::map<std::string, std::string> g_files;
int g_notify = -1;
int g_release = -1;

void Notify(char what) {
  while (::write(g_notify, &what, 1) < 0 && errno == EINTR) {
  }
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* /*fi*/) {
  std::memset(st, 0, sizeof(*st));
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_files.find(path);
  if (it == g_files.end()) {
    return -ENOENT;
  }
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(it->second.size());
  return 0;
}

int Create(const char* path, mode_t /*mode*/, fuse_file_info* /*fi*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_files[path].clear();
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_files.find(path);
  if (it == g_files.end()) {
    return -ENOENT;
  }
  if ((fi->flags & O_TRUNC) != 0) {
    it->second.clear();
  }
  return 0;
}

int Truncate(const char* path, off_t size, fuse_file_info* /*fi*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_files.find(path);
  if (it == g_files.end()) {
    return -ENOENT;
  }
  it->second.resize(static_cast<size_t>(size));
  return 0;
}

int Write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* /*fi*/) {
  Notify('w');
  char byte;
  while (::read(g_release, &byte, 1) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string& data = g_files[path];
  const auto at = static_cast<size_t>(offset);
  data.resize(std::max(data.size(), at + size));
  data.replace(at, size, buf, size);
  return static_cast<int>(size);
}

int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* /*fi*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_files.find(path);
  if (it == g_files.end()) {
    return -ENOENT;
  }
  const auto at = std::min(it->second.size(), static_cast<size_t>(offset));
  const size_t n = std::min(size, it->second.size() - at);
  std::memcpy(buf, it->second.data() + at, n);
  return static_cast<int>(n);
}

int Unlink(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_files.erase(path) == 1 ? 0 : -ENOENT;
}

void* Init(fuse_conn_info* /*conn*/, fuse_config* /*config*/) {
  Notify('i');
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return 2;
  }
  g_notify = std::atoi(argv[2]);
  g_release = std::atoi(argv[3]);
  fuse_operations ops{};
  ops.getattr = &GetAttr;
  ops.create = &Create;
  ops.open = &Open;
  ops.truncate = &Truncate;
  ops.write = &Write;
  ops.read = &Read;
  ops.unlink = &Unlink;
  ops.init = &Init;
  char foreground[] = "-f";
  char* args[] = {argv[0], foreground, argv[1], nullptr};
  return fuse_main(3, args, &ops, nullptr);
}

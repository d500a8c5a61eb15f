#include "zelkor_names.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace zelkor {
namespace {

struct Entry {
  std::string path;
  bool written = false;
};

struct NameTable {
  std::mutex mutex;
  std::unordered_map<int, Entry> names;
};

NameTable& Table() {
  static auto* table = new NameTable;  // Never destroyed: calls may still come during exit.
  return *table;
}

}  // namespace

void PutName(int fd, const char* path) {
  NameTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.names[fd] = Entry{path, false};
}

bool MarkWritten(int fd, bool* atStart) {
  NameTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.names.find(fd);
  if (it == table.names.end()) {
    return false;
  }
  *atStart = !it->second.written;
  it->second.written = true;
  return true;
}

bool TakeName(int fd, std::string* path) {
  NameTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.names.find(fd);
  if (it == table.names.end()) {
    return false;
  }
  if (path != nullptr) {
    *path = std::move(it->second.path);
  }
  table.names.erase(it);
  return true;
}

}  // namespace zelkor

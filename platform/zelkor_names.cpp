#include "zelkor_names.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace zelkor {
namespace {

struct NameTable {
  std::mutex mutex;
  std::unordered_map<int, std::string> names;
};

NameTable& Table() {
  static auto* table = new NameTable;  // Never destroyed: calls may still come during exit.
  return *table;
}

}  // namespace

void PutName(int fd, const char* path) {
  NameTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.names[fd] = path;
}

bool TakeName(int fd, std::string* path) {
  NameTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.names.find(fd);
  if (it == table.names.end()) {
    return false;
  }
  if (path != nullptr) {
    *path = std::move(it->second);
  }
  table.names.erase(it);
  return true;
}

}  // namespace zelkor

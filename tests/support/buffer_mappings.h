// What a test needs to see the mappings of a buffer: how many this process holds of a descriptor's
// file (/proc/self/maps), and huge pages reserved for a hugetlb memfd, the count put back after.
#ifndef FILE_OPERATE_TESTS_SUPPORT_BUFFER_MAPPINGS_H_
#define FILE_OPERATE_TESTS_SUPPORT_BUFFER_MAPPINGS_H_

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

// The mappings of the file that `fd` has open in this process, by its inode in /proc/self/maps.
inline int MappingsOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return -1;
  }
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev;
    unsigned long long inode = 0;
    fields >> range >> perms >> offset >> dev >> inode;
    if (inode == static_cast<unsigned long long>(st.st_ino) &&
        line.find("memfd:") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// Huge pages reserved for the test (as root, through /proc/sys/vm/nr_hugepages) while it lives,
// and the count put back after. ready() is false, with why(), where none can be had.
class HugePages {
 public:
  explicit HugePages(long pages) {
    if (::geteuid() != 0) {
      why_ = "reserving huge pages needs root";
      return;
    }
    if (!Read(&before_)) {
      why_ = "this kernel has no /proc/sys/vm/nr_hugepages";
      return;
    }
    if (!Write(before_ + pages)) {
      why_ = "nr_hugepages cannot be written";
      return;
    }
    set_ = true;
    // The kernel gives what contiguous memory it finds at once; asked again (after compacting),
    // it finds more.
    long now = 0;
    for (int attempt = 0; attempt < 10 && Read(&now) && now < before_ + pages; ++attempt) {
      std::ofstream("/proc/sys/vm/compact_memory") << "1\n";
      Write(before_ + pages);
    }
    if (!Read(&now) || now < before_ + pages) {
      why_ = "the kernel could reserve only " + std::to_string(now - before_) + " of " +
             std::to_string(pages) + " huge pages";
      return;
    }
    ready_ = true;
  }
  ~HugePages() {
    if (set_) {
      Write(before_);
    }
  }
  HugePages(const HugePages&) = delete;
  HugePages& operator=(const HugePages&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

  // A hugetlb memfd of `bytes` (a multiple of the huge page), filled with `content` from its
  // start; -1 where none can be made.
  static int Memfd(size_t bytes, const std::string& content) {
    const int fd = ::memfd_create("huge_buffer", MFD_HUGETLB | MFD_CLOEXEC);
    if (fd < 0) {
      return -1;
    }
    void* map = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
      map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (map == MAP_FAILED) {
      ::close(fd);
      return -1;
    }
    content.copy(static_cast<char*>(map), content.size());
    ::munmap(map, bytes);
    return fd;
  }

 private:
  static constexpr const char* kPath = "/proc/sys/vm/nr_hugepages";
  static bool Read(long* pages) {
    std::ifstream in(kPath);
    return static_cast<bool>(in >> *pages);
  }
  static bool Write(long pages) {
    std::ofstream out(kPath);
    out << pages << "\n";
    out.close();
    return static_cast<bool>(out);
  }

  long before_ = 0;
  bool set_ = false;
  bool ready_ = false;
  std::string why_;
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_BUFFER_MAPPINGS_H_

// The input of fileop's write and append: the bytes of a file or of standard input, copied into
// a mapped memfd as a camera would hand a buffer to the service, within a bound.
#ifndef FILE_OPERATE_TOOLS_INPUT_H_
#define FILE_OPERATE_TOOLS_INPUT_H_

#include <cstddef>
#include <string>

#include "memfd_buffer.h"

// The memfd's pages are the machine's shared memory (not the tool's own): without a bound, an
// endless stream or a huge sparse file would take them all. By default the input is at most the
// smaller of this and a quarter of the memory available when fileop starts.
constexpr size_t kInputLimitCap = size_t{256} << 20;

// The default bound: the smaller of kInputLimitCap and a quarter of MemAvailable in
// /proc/meminfo (given in KiB there), or of the free memory of sysinfo(2) where the kernel shows
// no MemAvailable.
size_t DefaultInputLimit();

// The bytes of FILE ("-" or empty: standard input) in `buffer`, at most `limit` of them, for
// `subcommand` ("write" or "append") of `path`. A regular file larger than that is refused
// before anything is read, a stream as soon as it gives more. Returns what went wrong, in the
// words of fileop's failure line ("cannot open 'f': No such file or directory"); empty on
// success.
std::string LoadInput(const char* subcommand, const std::string& path, const std::string& file,
                      size_t limit, MemfdBuffer* buffer);

#endif  // FILE_OPERATE_TOOLS_INPUT_H_

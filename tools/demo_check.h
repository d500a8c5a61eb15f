// The demo's frame contents and the check of every file it wrote: a byte pattern that differs
// for every frame and offset, and a check of a file's size (through the service) and bytes.
#ifndef FILE_OPERATE_TOOLS_DEMO_CHECK_H_
#define FILE_OPERATE_TOOLS_DEMO_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "file_operate/FileOperate.h"

// Word `index` of frame `frame`: 64-bit words that differ for every frame and every offset, so
// a frame landing in another frame's file, or a shifted or partial copy, does not check out.
uint64_t PatternWord(unsigned frame, uint64_t index);

// Bytes [offset, offset + len) of frame `frame`; `offset` is a multiple of 8.
void FillPattern(unsigned frame, size_t offset, unsigned char* dst, size_t len);

// Produces the expected bytes [offset, offset + len) of a file; `offset` is a multiple of 8.
using Expected = std::function<void(size_t offset, unsigned char* dst, size_t len)>;

// The bytes of frame `frame`.
Expected ExpectFrame(unsigned frame);

// The bytes of `content`, which must outlive the result.
Expected ExpectString(const std::string& content);

// Checks `path` through FileSize, then through GetFileSize on an open descriptor, then byte for
// byte. Adds the bytes read to *bytesRead. False with *error set when anything differs.
bool CheckFile(FileOperate& service, const std::string& path, size_t size, const Expected& expected,
               uint64_t* bytesRead, std::string* error);

#endif  // FILE_OPERATE_TOOLS_DEMO_CHECK_H_

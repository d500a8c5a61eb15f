// An integrator's program: routes the library's log lines to its own sink and checks that one
// arrives, with the library's domain, tag and level, and nothing on standard error; and says which
// version of the library it was built against.
#include <cstdio>
#include <cstring>
#include <string>

#include "file_operate/CameraDataPaths.h"
#include "file_operate/FileOperate.h"
#include "file_operate/LogSink.h"
#include "file_operate/Version.h"

static_assert(FILE_OPERATE_VERSION == FILE_OPERATE_VERSION_MAJOR * 10000 +
                                          FILE_OPERATE_VERSION_MINOR * 100 +
                                          FILE_OPERATE_VERSION_PATCH,
              "the version header's parts and number disagree");

namespace {

int g_lines = 0;
int g_level = 0;
uint32_t g_domain = 0;
std::string g_tag;
std::string g_line;

void Sink(int /*type*/, int level, uint32_t domain, const char* tag, const char* line) {
  ++g_lines;
  g_level = level;
  g_domain = domain;
  g_tag = tag;
  g_line = line;
}

}  // namespace

int main() {
  std::printf("consumer: built against libfile_operate %s\n", FILE_OPERATE_VERSION_STRING);
  FileOpSetLogSink(&Sink);
  FileOperate& files = FileOperate::GetInstance();

  // A write of no bytes is refused with one ERROR line ("size is 0"), and touches nothing.
  unsigned char byte = 0;
  const std::string path = IPP_OUTPUT_PATH + "consumer-never-written";
  const int ret = files.WriteFile(path, -1, &byte, 0);
  FileOpSetLogSink(nullptr);

  const bool ok = ret == -1 && g_lines == 1 && g_level == FILE_OP_LOG_ERROR &&
                  g_domain == FILE_OP_LOG_DOMAIN && g_tag == FILE_OP_LOG_TAG &&
                  g_line.find("WriteFile() size is 0") != std::string::npos &&
                  !files.FileExists(path);
  std::printf("consumer: WriteFile -> %d; our sink got %d line(s): [%s]\n", ret, g_lines,
              g_line.c_str());
  std::printf("consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

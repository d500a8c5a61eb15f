// A FileOperate of the test's own, beside the singleton: its rings are set up by this process
// when it is made (in a forked child, the child's), so a test controls what set-up finds.
#ifndef FILE_OPERATE_TESTS_SUPPORT_FRESH_SERVICE_H_
#define FILE_OPERATE_TESTS_SUPPORT_FRESH_SERVICE_H_

#include "file_operate/FileOperate.h"

class FreshFileOperate : public FileOperate {
 public:
  FreshFileOperate() = default;
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_FRESH_SERVICE_H_

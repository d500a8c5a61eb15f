// Both forms of every step of the ring library as values, for code that runs one case through
// either form: the step tests and the step benchmarks.
#ifndef FILE_OPERATE_TESTS_SUPPORT_STEP_FORM_TABLE_H_
#define FILE_OPERATE_TESTS_SUPPORT_STEP_FORM_TABLE_H_

#include "zelkor/step_forms.h"

namespace zelkor {

struct StepForms {
  const char* name;
  int (*openAt)(io_uring*, int, const char*, int, mode_t);
  ssize_t (*splice)(io_uring*, int, loff_t*, int, loff_t*, size_t, unsigned int);
  ssize_t (*write)(io_uring*, int, const void*, size_t);
  ssize_t (*read)(io_uring*, int, void*, size_t, off_t, int);
  int (*close)(io_uring*, int);
  int (*unlinkAt)(io_uring*, int, const char*, int);
};
inline constexpr StepForms kRingForms{"ring",      &ring::OpenAt, &ring::Splice,  &ring::Write,
                                      &ring::Read, &ring::Close,  &ring::UnlinkAt};
inline constexpr StepForms kDirectForms{"direct",         &direct::OpenAt, &direct::Splice,
                                        &direct::Write,   &direct::Read,   &direct::Close,
                                        &direct::UnlinkAt};

}  // namespace zelkor

#endif  // FILE_OPERATE_TESTS_SUPPORT_STEP_FORM_TABLE_H_

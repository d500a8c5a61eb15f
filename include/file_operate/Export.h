// Symbol visibility of libfile_operate: everything is hidden but what carries this mark.
#ifndef FILE_OPERATE_EXPORT_H_
#define FILE_OPERATE_EXPORT_H_

#if defined(__GNUC__)
#define FILE_OPERATE_EXPORT __attribute__((visibility("default")))
#else
#define FILE_OPERATE_EXPORT
#endif

#endif  // FILE_OPERATE_EXPORT_H_

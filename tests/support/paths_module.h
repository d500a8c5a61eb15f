// A separate shared module that includes the published paths header, as a camera component
// would.
#ifndef FILE_OPERATE_TESTS_SUPPORT_PATHS_MODULE_H_
#define FILE_OPERATE_TESTS_SUPPORT_PATHS_MODULE_H_

#include <map>
#include <string>

#include "file_operate/CameraDataPaths.h"

// The objects that the module itself refers to.
__attribute__((visibility("default"))) const std::string* ModulePpRequestPath();
__attribute__((visibility("default"))) const std::map<IVEReqType, IvePaths>* ModuleIvePathMap();

#endif  // FILE_OPERATE_TESTS_SUPPORT_PATHS_MODULE_H_

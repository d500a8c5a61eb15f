// The camera data directories and the directories of each IVE request type.
//
// Each value is absolute and ends in '/': a file name appended to one gives a full path, and one
// given to FileOperate::CreateDirectories makes that directory itself. The library itself never
// reads them.
//
// All seven objects are inline variables exported by the library, so every module of the process
// binds to the one object and its one-time guard. They are built when the library is loaded, in
// the order below (the map last, since it copies four of the strings), and destroyed in the
// reverse order when it is unloaded or the process exits; they must not be read after that.
#ifndef FILE_OPERATE_CAMERA_DATA_PATHS_H_
#define FILE_OPERATE_CAMERA_DATA_PATHS_H_

#include <cstdint>
#include <map>
#include <string>

#include "file_operate/Export.h"

FILE_OPERATE_EXPORT inline const std::string PP_REQUEST_PATH =
    "/data/vendor/camera/ppdatas/request/";
FILE_OPERATE_EXPORT inline const std::string PP_EXTRA_PATH = "/data/vendor/camera/ppdatas/extra/";
FILE_OPERATE_EXPORT inline const std::string IPP_REQUEST_PATH =
    "/data/vendor/camera/ippdatas/request/";
FILE_OPERATE_EXPORT inline const std::string IPP_EXTRA_PATH = "/data/vendor/camera/ippdatas/extra/";
FILE_OPERATE_EXPORT inline const std::string IPP_OUTPUT_PATH =
    "/data/vendor/camera/ippdatas/output/";
FILE_OPERATE_EXPORT inline const std::string IPP_VID_DEBUG_PATH =
    "/data/vendor/camera/iveDebug/video/";

// The kind of an IVE request; only the two below have directories.
enum IVEReqType : uint32_t {
  IVE_REQ_PP = 1,
  IVE_REQ_IPP = 2,
};

// The pair of directories that a request of one type uses.
struct IvePaths {
  std::string requestPath;
  std::string extraPath;
};

// IVE_REQ_PP -> the PP pair, IVE_REQ_IPP -> the IPP pair; any other key finds nothing.
FILE_OPERATE_EXPORT inline const std::map<IVEReqType, IvePaths> IVE_PATH_MAP = {
    {IVE_REQ_PP, {PP_REQUEST_PATH, PP_EXTRA_PATH}},
    {IVE_REQ_IPP, {IPP_REQUEST_PATH, IPP_EXTRA_PATH}},
};

#endif  // FILE_OPERATE_CAMERA_DATA_PATHS_H_

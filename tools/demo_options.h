// What a run of the camera-burst demo is asked to do: the options of fileop demo.
#ifndef FILE_OPERATE_TOOLS_DEMO_OPTIONS_H_
#define FILE_OPERATE_TOOLS_DEMO_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>

#include "file_operate/CameraDataPaths.h"

struct DemoOptions {
  std::optional<std::string> root;  // Unset: a fresh directory under $TMPDIR (or /tmp).
  unsigned frames = 24;
  size_t frameSize = size_t{8} << 20;
  IVEReqType requestType = IVE_REQ_IPP;
  bool unregistered = false;  // Write the frames from buffers that are not registered.
  bool keep = false;     // Keep what the demo made: the fresh directory, or what it made in root.
  bool verbose = false;  // Show the service's INFO lines too (one per removal); else counted.
};

#endif  // FILE_OPERATE_TOOLS_DEMO_OPTIONS_H_

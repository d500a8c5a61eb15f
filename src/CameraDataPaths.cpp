// The library's own definitions of the camera data directories: built when the library is
// loaded, and exported with their one-time guards so that every module binds to these objects.
#include "file_operate/CameraDataPaths.h"

namespace {

// Refers to every object so that this module carries each definition and its initialiser.
[[maybe_unused]] const void* const kPublished[] = {
    &PP_REQUEST_PATH, &PP_EXTRA_PATH,      &IPP_REQUEST_PATH, &IPP_EXTRA_PATH,
    &IPP_OUTPUT_PATH, &IPP_VID_DEBUG_PATH, &IVE_PATH_MAP,
};

}  // namespace

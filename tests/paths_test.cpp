// The published camera data directories and the IVE request map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_operate/CameraDataPaths.h"

namespace {

TEST(CameraDataPaths, ConstantsAreAbsoluteDirectories) {
  struct Case {
    // Refers to the published object itself, so the checks below read the library's string and not
    // a copy made for the table.
    const std::string& value;
    const char* text;
    size_t length;
  };
  const Case cases[] = {
      {PP_REQUEST_PATH, "/data/vendor/camera/ppdatas/request/", 36},
      {PP_EXTRA_PATH, "/data/vendor/camera/ppdatas/extra/", 34},
      {IPP_REQUEST_PATH, "/data/vendor/camera/ippdatas/request/", 37},
      {IPP_EXTRA_PATH, "/data/vendor/camera/ippdatas/extra/", 35},
      {IPP_OUTPUT_PATH, "/data/vendor/camera/ippdatas/output/", 36},
      {IPP_VID_DEBUG_PATH, "/data/vendor/camera/iveDebug/video/", 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, c.text);
    // The length is a count of its own: a final slash lost from both the constant and the text
    // would still compare equal, but give 35 instead of 36 for the first case.
    EXPECT_EQ(c.value.size(), c.length);
  }
}

TEST(CameraDataPaths, MapHoldsThePpAndIppPairsInKeyOrder) {
  ASSERT_EQ(IVE_PATH_MAP.size(), 2U);
  std::vector<uint32_t> keys;
  for (const auto& entry : IVE_PATH_MAP) {
    keys.push_back(entry.first);
    EXPECT_NE(entry.second.requestPath, IPP_OUTPUT_PATH);
    EXPECT_NE(entry.second.extraPath, IPP_VID_DEBUG_PATH);
  }
  // Compared in iteration order, so visiting 2 before 1 fails just as a wrong key does.
  EXPECT_EQ(keys, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(IVE_PATH_MAP.at(IVE_REQ_PP).requestPath, PP_REQUEST_PATH);
  EXPECT_EQ(IVE_PATH_MAP.at(IVE_REQ_PP).extraPath, PP_EXTRA_PATH);
  EXPECT_EQ(IVE_PATH_MAP.at(IVE_REQ_IPP).requestPath, "/data/vendor/camera/ippdatas/request/");
  EXPECT_EQ(IVE_PATH_MAP.at(IVE_REQ_IPP).extraPath, "/data/vendor/camera/ippdatas/extra/");
  // 0 and 3 lie just outside the keys 1 and 2; count() reports absence without throwing as at()
  // would.
  EXPECT_EQ(IVE_PATH_MAP.count(static_cast<IVEReqType>(0)), 0U);
  EXPECT_EQ(IVE_PATH_MAP.count(static_cast<IVEReqType>(3)), 0U);
}

}  // namespace

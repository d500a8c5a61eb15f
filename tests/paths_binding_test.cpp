// Every module that includes the paths header binds to the library's one copy of each object.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "file_operate/CameraDataPaths.h"
#include "file_operate/FileOperate.h"
#include "support/paths_module.h"

namespace {

TEST(CameraDataPaths, EveryModuleBindsToTheLibrarysObjects) {
  // A camera component uses the service and the paths together.
  ASSERT_TRUE(FileOperate::GetInstance().DirectoryExists("/"));
  void* library = ::dlopen("libfile_operate.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const void* libraryPath = ::dlsym(library, "_Z15PP_REQUEST_PATHB5cxx11");
  const void* libraryMap = ::dlsym(library, "IVE_PATH_MAP");
  ASSERT_NE(libraryPath, nullptr);
  ASSERT_NE(libraryMap, nullptr);

  EXPECT_EQ(static_cast<const void*>(&PP_REQUEST_PATH), libraryPath);
  EXPECT_EQ(static_cast<const void*>(ModulePpRequestPath()), libraryPath);
  EXPECT_EQ(static_cast<const void*>(&IVE_PATH_MAP), libraryMap);
  EXPECT_EQ(static_cast<const void*>(ModuleIvePathMap()), libraryMap);
  EXPECT_EQ(ModuleIvePathMap()->at(IVE_REQ_PP).requestPath, PP_REQUEST_PATH);
  ::dlclose(library);
}

}  // namespace

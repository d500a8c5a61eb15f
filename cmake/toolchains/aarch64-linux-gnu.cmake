# Cross build for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu) and its own
# C and C++ libraries (libc6-arm64-cross, libstdc++-12-dev-arm64-cross, under
# /usr/aarch64-linux-gnu), with which the programs are built and run. The arm64 libraries that the
# build needs besides (liburing, GoogleTest, fuse3) are Debian's arm64 packages unpacked into
# FILE_OPERATE_ARM64_DEPS (.ci/arm64.sh makes it): no arm64 package is installed on the host.
# Programs, tests included, run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The unpacked packages (usr/include, usr/lib/aarch64-linux-gnu with its pkgconfig/ and cmake/):
# the cache variable, else the environment's, else where .ci/arm64.sh puts them.
if(NOT FILE_OPERATE_ARM64_DEPS)
  set(FILE_OPERATE_ARM64_DEPS "$ENV{FILE_OPERATE_ARM64_DEPS}")
endif()
if(NOT FILE_OPERATE_ARM64_DEPS)
  set(FILE_OPERATE_ARM64_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build-aarch64-deps/root")
endif()
get_filename_component(FILE_OPERATE_ARM64_DEPS "${FILE_OPERATE_ARM64_DEPS}" ABSOLUTE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FILE_OPERATE_ARM64_DEPS)

# Libraries come from the unpacked packages only, never from the host; headers and CMake packages
# from there first, then from the host's architecture-independent ones (CLI11).
set(CMAKE_FIND_ROOT_PATH "${FILE_OPERATE_ARM64_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config sees only the arm64 packages, and their paths under the directory they were
# unpacked into.
set(ENV{PKG_CONFIG_LIBDIR} "${FILE_OPERATE_ARM64_DEPS}/usr/lib/aarch64-linux-gnu/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${FILE_OPERATE_ARM64_DEPS}")

# Programs run under qemu-user with the cross toolchain's loader and C library (-L); the unpacked
# libraries are found through the run path of the build tree.
find_program(FILE_OPERATE_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${FILE_OPERATE_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")

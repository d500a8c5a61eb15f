# Cross build for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu) and the
# arm64 multiarch packages (liburing-dev:arm64, libgtest-dev:arm64, ...), which Debian installs
# under /usr/lib/aarch64-linux-gnu. Programs, tests included, run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# No sysroot: the arm64 packages sit beside the host's in multiarch directories, which the
# compiler and CMake search for this library architecture. pkg-config must see only arm64 ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs run under qemu-user with the arm64 multiarch loader and C library (libc6:arm64,
# libstdc++6:arm64). Not with "-L /usr/aarch64-linux-gnu": that loader comes from the cross
# toolchain's C library, and paired with the multiarch libc.so.6 of another build it hangs the
# first thread or fork.
find_program(FILE_OPERATE_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${FILE_OPERATE_QEMU_AARCH64}")

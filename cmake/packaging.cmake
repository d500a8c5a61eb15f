# Debian packages of the install components, with Debian's split and names, installing under /usr
# (cpack -G DEB; in a build configured with CMAKE_INSTALL_PREFIX=/usr, as the preset "deb" is, the
# library goes to Debian's multiarch directory and fileop needs no run path):
#   libfile-operate1     the runtime library (libfile_operate.so.1, its soname in the name)
#   libfile-operate-dev  headers, the .so link, pkg-config and the CMake package; needs the above
#   fileop               the tool and its manual page; needs the runtime library
# Their dependencies on the system's libraries come from dpkg-shlibdeps (Debian's dpkg-dev). Each
# package's Description starts with its component's first line, Debian's synopsis. What CPack's
# DEB generator does not make, cmake/debian/ adds: Debian's build flags (buildflags.cmake, read by
# the preset), the changelog and the symbols file (prepare.cmake, before packing), Multi-Arch and
# the ldconfig trigger alone (finish.cmake, after).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libfile-operate)
set(CPACK_PACKAGE_VENDOR "libfile_operate")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(FILE_OPERATE_PACKAGE_CONTACT "libfile_operate developers" CACHE STRING
    "Maintainer field of the Debian packages (Name <address>)")
set(CPACK_PACKAGE_CONTACT "${FILE_OPERATE_PACKAGE_CONTACT}")
# The Homepage field of every package: the project's page, which the packager names. The default
# is the documents that the packages install (a file: URL, which lintian reports as
# bad-homepage, as it reports the default Maintainer).
set(FILE_OPERATE_PACKAGE_HOMEPAGE "file:///usr/share/doc/libfile-operate${PROJECT_VERSION_MAJOR}/"
    CACHE STRING "Homepage field of the Debian packages (the project's http(s) URL)")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${FILE_OPERATE_PACKAGE_HOMEPAGE}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/prepare.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/finish.cmake)
# What those scripts read, beside CPack's own settings (paths under CPACK_PACKAGING_INSTALL_PREFIX).
set(CPACK_FILE_OPERATE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_FILE_OPERATE_DATAROOT_DIR ${CMAKE_INSTALL_DATAROOTDIR})
set(CPACK_FILE_OPERATE_LIBRARY ${CMAKE_INSTALL_LIBDIR}/libfile_operate.so.${PROJECT_VERSION})
set(CPACK_FILE_OPERATE_SYMBOLS ${PROJECT_BINARY_DIR}/debian/symbols)
set(CPACK_FILE_OPERATE_OBJCOPY ${CMAKE_OBJCOPY})
# Multi-Arch: the library and its development files of several architectures install side by
# side ("same"); fileop of any architecture serves every other ("foreign": it is a program that
# a user runs, whose interface is its command line).
set(CPACK_FILE_OPERATE_MULTIARCH_SAME
    ${FILE_OPERATE_PACKAGE_runtime} ${FILE_OPERATE_PACKAGE_development})
set(CPACK_FILE_OPERATE_MULTIARCH_FOREIGN ${FILE_OPERATE_PACKAGE_tool})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # NAME_VERSION-RELEASE_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Needs file(1) and dpkg-shlibdeps (dpkg-dev).
# The runtime package's shlibs file ("libfile_operate 1 libfile-operate1 (>= VERSION)"), beside its
# symbols file; it runs ldconfig through dpkg's trigger (cmake/debian/triggers).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
# fileop needs libfile_operate.so.1 of the package beside it, not one of the system's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
set(_file_operate_exact "(= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")

set(CPACK_COMPONENTS_ALL runtime development)
if(FILE_OPERATE_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${FILE_OPERATE_PACKAGE_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
    ${CPACK_FILE_OPERATE_SYMBOLS})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "file-operation service of the camera stack - runtime library
One service object per process puts camera buffers into files, appends to
files, removes them, answers existence and size queries and makes directory
chains, through io_uring rings with a standard I/O fallback.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${FILE_OPERATE_PACKAGE_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# What the CMake package and the pkg-config file need to build a program: the library and
# liburing's header and link library (the CMake package finds them without pkg-config).
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${FILE_OPERATE_PACKAGE_runtime} ${_file_operate_exact}, liburing-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "file-operation service of the camera stack - development files
The headers, the link library, the pkg-config file (file_operate) and the
CMake package (find_package(FileOperate), target FileOperate::file_operate)
of libfile_operate.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${FILE_OPERATE_PACKAGE_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${FILE_OPERATE_PACKAGE_runtime} ${_file_operate_exact}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "file-operation service of the camera stack - shell tool
fileop calls the service of libfile_operate from a shell, one subcommand per
operation, and plays a camera burst through it (fileop demo).")

include(CPack)

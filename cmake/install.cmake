# What `cmake --install` puts where, in three components that are also the Debian packages that
# cmake/packaging.cmake makes: the runtime library (libfile-operate1), what a program is built
# against (libfile-operate-dev) and the tool with its manual page (fileop, from tools/).

include(CMakePackageConfigHelpers)

target_include_directories(file_operate PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS file_operate EXPORT FileOperateTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development)
install(DIRECTORY include/file_operate DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/include/file_operate/Version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/file_operate COMPONENT development)
install(EXPORT FileOperateTargets NAMESPACE FileOperate::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/FileOperate COMPONENT development)
configure_package_config_file(cmake/FileOperateConfig.cmake.in
  ${PROJECT_BINARY_DIR}/FileOperateConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/FileOperate)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/FileOperateConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/FileOperateConfig.cmake
              ${PROJECT_BINARY_DIR}/FileOperateConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/FileOperateLiburing.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/FileOperate COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so the tree may be installed with
# --prefix or DESTDIR and moved later. Made for /usr (the packages), it names /usr itself, so that
# pkg-config leaves out the system's own -I and -L.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "file_operate.pc needs CMAKE_INSTALL_LIBDIR and _INCLUDEDIR relative")
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(FILE_OPERATE_PC_PREFIX /usr)
else()
  file(RELATIVE_PATH _pc_to_prefix "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" _pc_to_prefix "${_pc_to_prefix}")
  set(FILE_OPERATE_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
endif()
configure_file(cmake/file_operate.pc.in ${PROJECT_BINARY_DIR}/file_operate.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/file_operate.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# Each component's documents under the name of its Debian package, as Debian keeps them:
# share/doc/PACKAGE/copyright, the licence in Debian's machine-readable form (the text of the
# licence is LICENSE of the sources and, on Debian, /usr/share/common-licenses/Apache-2.0), and
# NEWS.md.gz, the release notes, compressed as Debian keeps documents of more than 4 kB (-n: no
# name or time in it, so that builds compare). The Debian packages add changelog.Debian.gz
# (cmake/debian/prepare.cmake).
file(WRITE ${PROJECT_BINARY_DIR}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: libfile_operate\n\n"
  "Files: *\n"
  "Copyright: 2026 the libfile_operate developers\n"
  "License: Apache-2.0\n\n"
  "License: Apache-2.0\n"
  " Licensed under the Apache License, Version 2.0 (the \"License\"); you may not\n"
  " use this file except in compliance with the License. You may obtain a copy of\n"
  " the License at http://www.apache.org/licenses/LICENSE-2.0\n"
  " .\n"
  " Unless required by applicable law or agreed to in writing, software\n"
  " distributed under the License is distributed on an \"AS IS\" BASIS, WITHOUT\n"
  " WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied. See the\n"
  " License for the specific language governing permissions and limitations under\n"
  " the License.\n"
  " .\n"
  " On Debian systems, the complete text of the Apache License, Version 2.0, can be\n"
  " found in /usr/share/common-licenses/Apache-2.0.\n")
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/NEWS.md.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/NEWS.md ${PROJECT_BINARY_DIR}/NEWS.md
  COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/NEWS.md
  DEPENDS ${PROJECT_SOURCE_DIR}/NEWS.md VERBATIM)
add_custom_target(file_operate_news ALL DEPENDS ${PROJECT_BINARY_DIR}/NEWS.md.gz)
set(FILE_OPERATE_PACKAGE_runtime libfile-operate${PROJECT_VERSION_MAJOR})
set(FILE_OPERATE_PACKAGE_development libfile-operate-dev)
set(FILE_OPERATE_PACKAGE_tool fileop)
set(_file_operate_components runtime development)
if(FILE_OPERATE_BUILD_TOOLS)
  list(APPEND _file_operate_components tool)
endif()
foreach(component IN LISTS _file_operate_components)
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/NEWS.md.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${FILE_OPERATE_PACKAGE_${component}}
          COMPONENT ${component})
endforeach()

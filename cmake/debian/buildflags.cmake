# Debian's build flags for the packages, as a Debian package build passes them: dpkg-buildflags
# with the hardening options all on (bindnow, fortify, stack protector, relro, format checks),
# unless the packager's DEB_BUILD_MAINT_OPTIONS says otherwise, and the packager's other DEB_*
# settings. The preset "deb" reads this file before the languages are enabled
# (CMAKE_PROJECT_TOP_LEVEL_INCLUDES), so that the flags are the initial values of
# CMAKE_<LANG>_FLAGS and CMAKE_<KIND>_LINKER_FLAGS: a value given with -D still wins.
#
# Making the packages needs dpkg-dev (dpkg-buildflags here, dpkg-shlibdeps and dpkg-gensymbols
# under cpack) and file(1) (cpack's look at what it packages); without them the configure step
# stops here, before the build.
find_program(FILE_OPERATE_DPKG_BUILDFLAGS dpkg-buildflags)
find_program(FILE_OPERATE_FILE_COMMAND file)
if(NOT FILE_OPERATE_DPKG_BUILDFLAGS OR NOT FILE_OPERATE_FILE_COMMAND)
  message(FATAL_ERROR "The Debian packages need dpkg-dev and file: apt-get install dpkg-dev file")
endif()

set(_file_operate_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
if(_file_operate_maint_options STREQUAL "")
  set(_file_operate_maint_options "hardening=+all")
endif()
foreach(_file_operate_flags IN ITEMS CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  # From the top of the sources, which the reproducible-path flag maps to ".".
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${_file_operate_maint_options}"
            ${FILE_OPERATE_DPKG_BUILDFLAGS} --get ${_file_operate_flags}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _file_operate_${_file_operate_flags}
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# CMake has no preprocessor flags of its own: CPPFLAGS go with each compiler's flags.
set(CMAKE_C_FLAGS_INIT "${_file_operate_CPPFLAGS} ${_file_operate_CFLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${_file_operate_CPPFLAGS} ${_file_operate_CXXFLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_file_operate_LDFLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_file_operate_LDFLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_file_operate_LDFLAGS}")
# Debian maps the sources' directory to "." (-ffile-prefix-map, the reproducible=fixfilepath
# feature); the build directory is mapped too, so that where the build lies leaves no trace in
# the objects (their debug information names the directory each was compiled in, and the build
# ID is a hash of it all): two builds of one commit, in any two directories, make the same
# packages (.ci/packages.sh compares them).
foreach(_file_operate_language IN ITEMS C CXX)
  if(CMAKE_${_file_operate_language}_FLAGS_INIT MATCHES "-ffile-prefix-map=")
    string(APPEND CMAKE_${_file_operate_language}_FLAGS_INIT
           " -ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
  endif()
endforeach()
# The same for the run paths that the build tree's programs carry (fileop runs there to make its
# manual page): relative to $ORIGIN, so that no build directory's name stays in their string
# table after `cmake --install` takes the run path out.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

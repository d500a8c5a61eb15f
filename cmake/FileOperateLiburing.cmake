# liburing, which libfile_operate's class holds (its rings), so that its users link it too: the
# imported target FileOperate::liburing, with liburing.h and the library `uring` found where
# CMake looks for headers and libraries (CMAKE_PREFIX_PATH, the system's directories, and under
# a toolchain file's root). Read by this project's own build and by the installed CMake package
# (FileOperateConfig.cmake), so that neither needs pkg-config, and both search with NO_CACHE: a
# project that builds or finds this one keeps its cache as it was, and a project of its own that
# asks pkg-config for liburing keeps its PkgConfig::liburing and liburing_* results.
function(file_operate_find_liburing)
  if(TARGET FileOperate::liburing)
    return()
  endif()
  find_path(include_dir liburing.h NO_CACHE)
  find_library(library uring NO_CACHE)
  if(include_dir AND library)
    add_library(FileOperate::liburing UNKNOWN IMPORTED)
    set_target_properties(FileOperate::liburing PROPERTIES
      IMPORTED_LOCATION "${library}"
      INTERFACE_INCLUDE_DIRECTORIES "${include_dir}")
  endif()
endfunction()

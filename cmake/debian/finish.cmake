# cpack runs this on the packages that it made (CPACK_POST_BUILD_SCRIPTS of
# cmake/packaging.cmake) and sets what its DEB generator cannot: each package of
# CPACK_FILE_OPERATE_MULTIARCH_SAME gets "Multi-Arch: same", each of
# CPACK_FILE_OPERATE_MULTIARCH_FOREIGN "Multi-Arch: foreign", and the runtime package loses the
# postinst and postrm that CPack writes to call ldconfig, which dpkg's ldconfig trigger of that
# package (cmake/debian/triggers) runs instead. dpkg-deb unpacks and rebuilds each package it
# changes, with the time of prepare.cmake (SOURCE_DATE_EPOCH, still set in this cpack run).
if(NOT CPACK_GENERATOR STREQUAL "DEB")  # Only the Debian packages need it.
  return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND dpkg-deb -f "${deb}" Package OUTPUT_VARIABLE package
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(multiarch "")
  if(package IN_LIST CPACK_FILE_OPERATE_MULTIARCH_SAME)
    set(multiarch same)
  elseif(package IN_LIST CPACK_FILE_OPERATE_MULTIARCH_FOREIGN)
    set(multiarch foreign)
  endif()
  set(ldconfig_trigger FALSE)
  if(package STREQUAL CPACK_DEBIAN_RUNTIME_PACKAGE_NAME)
    set(ldconfig_trigger TRUE)
  endif()
  if(multiarch STREQUAL "" AND NOT ldconfig_trigger)
    continue()
  endif()

  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(NOT multiarch STREQUAL "")
    file(READ "${tree}/DEBIAN/control" control)
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: ${multiarch}\n" marked
           "${control}")
    if(marked STREQUAL control)
      message(FATAL_ERROR "${package}: no Architecture field for Multi-Arch in:\n${control}")
    endif()
    file(WRITE "${tree}/DEBIAN/control" "${marked}")
  endif()
  if(ldconfig_trigger)
    foreach(script IN ITEMS postinst postrm)
      # Only CPack's own script goes: one that does more than call ldconfig is an error here.
      file(READ "${tree}/DEBIAN/${script}" text)
      string(REGEX REPLACE
             "#![^\n]*\n|set -e\n|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n|\tldconfig\n|fi\n|\n" ""
             rest "${text}")
      if(NOT rest STREQUAL "")
        message(FATAL_ERROR "${package}: ${script} does more than call ldconfig:\n${text}")
      endif()
      file(REMOVE "${tree}/DEBIAN/${script}")
    endforeach()
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${deb}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()

# cpack runs this on the staged components (CPACK_TEMPORARY_DIRECTORY/COMPONENT), before it packs
# them (CPACK_PRE_BUILD_SCRIPTS of cmake/packaging.cmake):
# - each package gets its Debian changelog, usr/share/doc/PACKAGE/changelog.Debian.gz, with one
#   entry, this version's section of NEWS.md dated as the sources are (cmake/source_date.cmake),
#   and lintian's overrides for what the project cannot mend (cmake/debian/lintian-overrides, as
#   usr/share/lintian/overrides/PACKAGE);
# - the programs and libraries lose the sections .comment and .note, as dh_strip removes them
#   (CPack's stripping keeps them);
# - the runtime package's symbols file is made by dpkg-gensymbols from
#   cmake/debian/libfile-operate1.symbols, and the packing fails when the staged library exports
#   other symbols than that file names.
if(NOT CPACK_GENERATOR STREQUAL "DEB")  # Only the Debian packages need it.
  return()
endif()
set(source_dir "${CPACK_FILE_OPERATE_SOURCE_DIR}")
set(version "${CPACK_PACKAGE_VERSION}")
set(debian_version "${version}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

# TEXT (words between single spaces) as the lines of one changelog item, at most 80 columns:
# "  * " before the first line, four spaces before the others.
function(changelog_item text out)
  set(lines "")
  set(line "  *")
  while(NOT text STREQUAL "")
    string(FIND "${text}" " " space)
    if(space EQUAL -1)
      set(word "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 ${space} word)
      math(EXPR rest "${space} + 1")
      string(SUBSTRING "${text}" ${rest} -1 text)
    endif()
    string(LENGTH "${line} ${word}" length)
    if(length GREATER 80 AND NOT line MATCHES "^ +\\*?$")
      string(APPEND lines "${line}\n")
      set(line "   ")
    endif()
    string(APPEND line " ${word}")
  endwhile()
  set(${out} "${lines}${line}\n" PARENT_SCOPE)
endfunction()

# This version's section of NEWS.md: its heading ("## 1.1.0", "## 1.1.0 (2027-01-04)" with the
# release date, or "## 1.1.0 (not released yet)") up to the next heading.
file(READ "${source_dir}/NEWS.md" news)
string(FIND "${news}" "\n## ${version}\n" start)
if(start EQUAL -1)
  string(FIND "${news}" "\n## ${version} " start)
endif()
if(start EQUAL -1)
  message(FATAL_ERROR "NEWS.md has no section '## ${version}' for the Debian changelog")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${news}" ${start} -1 section)
string(FIND "${section}" "\n" heading_end)
string(SUBSTRING "${section}" 0 ${heading_end} heading)
math(EXPR heading_end "${heading_end} + 1")
string(SUBSTRING "${section}" ${heading_end} -1 section)
string(FIND "${section}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${section}" 0 ${end} section)
endif()
# A section not released yet is UNRELEASED, as dch marks an entry still being written.
if(heading MATCHES "not released")
  set(distribution UNRELEASED)
else()
  set(distribution unstable)
endif()

# Its paragraphs and list items, each one changelog item, as plain text.
string(REPLACE "`" "" section "${section}")
string(REGEX REPLACE "\\[([^]\n]*)\\]\\([^)\n]*\\)" "\\1" section "${section}")
set(items "")
set(item "")
string(APPEND section "\n")
while(NOT section STREQUAL "")
  string(FIND "${section}" "\n" line_end)
  string(SUBSTRING "${section}" 0 ${line_end} line)
  math(EXPR line_end "${line_end} + 1")
  string(SUBSTRING "${section}" ${line_end} -1 section)
  string(STRIP "${line}" stripped)
  if(stripped STREQUAL "" OR line MATCHES "^- ")
    if(NOT item STREQUAL "")
      changelog_item("${item}" lines)
      string(APPEND items "${lines}")
    endif()
    string(REGEX REPLACE "^- " "" item "${stripped}")
  elseif(item STREQUAL "")
    set(item "${stripped}")
  else()
    string(APPEND item " ${stripped}")
  endif()
endwhile()
if(items STREQUAL "")
  message(FATAL_ERROR "NEWS.md says nothing under '${heading}' for the Debian changelog")
endif()

# The entry's date, and the time of every file and archive member of the packages: CPack's DEB
# generator, which packs after this script, and dpkg-deb under finish.cmake read it from
# SOURCE_DATE_EPOCH, so it is set for the rest of this cpack run (cmake/source_date.cmake says
# whence). Never the time of the build: without a time of the sources there are no packages.
include("${source_dir}/cmake/source_date.cmake")
file_operate_source_date_epoch("${source_dir}" "${version}" epoch whence)
if(epoch STREQUAL "")
  message(FATAL_ERROR "The packages' time: ${whence}; set one of them")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
message(STATUS "The packages' time: ${epoch}, from ${whence}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # Of SOURCE_DATE_EPOCH.

set(changelog "${CPACK_PACKAGE_NAME} (${debian_version}) ${distribution}; urgency=medium\n\n")
string(APPEND changelog "${items}\n -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${component}" upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  set(stage "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  set(share "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_FILE_OPERATE_DATAROOT_DIR}")
  set(doc_dir "${share}/doc/${package}")
  if(NOT IS_DIRECTORY "${doc_dir}")
    message(FATAL_ERROR "${package} has no ${doc_dir}")
  endif()
  file(WRITE "${doc_dir}/changelog.Debian" "${changelog}")
  execute_process(COMMAND gzip -9nf "${doc_dir}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
  set(overrides "${share}/lintian/overrides/${package}")
  configure_file("${source_dir}/cmake/debian/lintian-overrides" "${overrides}" COPYONLY)
  file(CHMOD "${doc_dir}/changelog.Debian.gz" "${overrides}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  file(GLOB_RECURSE staged LIST_DIRECTORIES false "${stage}/*")
  foreach(file IN LISTS staged)
    if(NOT IS_SYMLINK "${file}")
      file(READ "${file}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")  # ELF
        execute_process(COMMAND "${CPACK_FILE_OPERATE_OBJCOPY}" --remove-section=.comment
                                --remove-section=.note "${file}" COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endif()
  endforeach()
endforeach()

# The runtime package's symbols file (CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA names it), at
# dpkg-gensymbols' strictest check: any symbol that the library has and the file lacks, or the
# other way round, fails the packing with the difference.
set(stage "${CPACK_TEMPORARY_DIRECTORY}/runtime")
set(library "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_FILE_OPERATE_LIBRARY}")
get_filename_component(symbols_dir "${CPACK_FILE_OPERATE_SYMBOLS}" DIRECTORY)
file(REMOVE "${CPACK_FILE_OPERATE_SYMBOLS}")
file(MAKE_DIRECTORY "${symbols_dir}")
execute_process(
  COMMAND dpkg-gensymbols -p${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} -v${debian_version} -P${stage}
          -e${library} -I${source_dir}/cmake/debian/libfile-operate1.symbols
          -O${CPACK_FILE_OPERATE_SYMBOLS} -c4
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR
    "dpkg-gensymbols failed (above). Where it shows how the library's symbols differ from "
    "cmake/debian/libfile-operate1.symbols: a new symbol goes there with the version that "
    "brings it; a symbol that goes away needs a new soname.")
endif()

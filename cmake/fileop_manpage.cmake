# Makes fileop's manual page from its own help (cmake -P): help2man turns `fileop --help` and
# `fileop --version` into the page, the help of every subcommand that `fileop --help` lists
# becomes a section of its own, kept as fileop prints it, and the sections of SECTIONS (exit
# status, environment, examples, see also) follow.
# The page's date is the time of the sources (source_date.cmake), where they have one, so that
# two builds of one commit make the same page.
# -D: FILEOP (the program, or a script that runs it), HELP2MAN, SECTIONS (help2man's include file
# of the written sections), INCLUDE (the include file to write), OUTPUT (the page, which is also
# written compressed as OUTPUT.gz), SOURCE_DIR and VERSION (the sources' and their version).
execute_process(COMMAND "${FILEOP}" --help OUTPUT_VARIABLE top RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fileop --help failed: ${status}")
endif()

# The names of the "Subcommands:" list: lines that start with two spaces and a word.
string(REGEX REPLACE "^.*\nSubcommands:\n" "" listed "${top}")
string(REGEX MATCHALL "\n  [a-z]+ " names "\n${listed}")
set(sections "[SUBCOMMANDS]\nEach subcommand explains itself with \\fB--help\\fR:\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND "${FILEOP}" ${name} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "fileop ${name} --help failed: ${status}")
  endif()
  # As printed: no fill, backslashes escaped, no line taken for a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "\n${help}")
  string(APPEND sections ".SS \"fileop ${name}\"\n.nf${help}.fi\n")
endforeach()
file(READ "${SECTIONS}" written)
file(WRITE "${INCLUDE}" "${sections}${written}")

include("${CMAKE_CURRENT_LIST_DIR}/source_date.cmake")
file_operate_source_date_epoch("${SOURCE_DIR}" "${VERSION}" epoch whence)
if(NOT epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section=1
          "--name=the camera file-operation service (libfile_operate) from a shell"
          "--include=${INCLUDE}" "--output=${OUTPUT}" "${FILEOP}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${status}")
endif()
# Compressed, as Debian installs manual pages (-n: no name or time in it, so builds compare).
execute_process(COMMAND gzip -9nkf "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${OUTPUT} failed: ${status}")
endif()

# The time of these sources: the date of fileop's manual page, and in the Debian packages their
# changelog's date and the time of every file and archive member (help2man, CPack's DEB
# generator and dpkg-deb take it from SOURCE_DATE_EPOCH). Never the time of the build, so that
# two builds of one commit make the same packages, on every architecture, as Multi-Arch: same
# needs of packages installed side by side:
# - SOURCE_DATE_EPOCH, where the packager sets it;
# - else the time of the last commit, where the sources are a git work tree of their own;
# - else (a release tarball) the release date that NEWS.md gives this version's heading,
#   "## 1.1.0 (2027-01-04)", at 00:00 UTC;
# - else none (OUT empty, WHENCE the reason): the packing stops there and says so.
# Included by debian/prepare.cmake and fileop_manpage.cmake; `cmake -DSOURCE_DIR=...
# -DVERSION=... -P source_date.cmake` prints the time or fails (.ci/packages.sh checks it so in
# sources without git).

# The seconds from 1970-01-01 to the date YEAR-MONTH-DAY, 00:00 UTC (the proleptic Gregorian
# calendar's day count, as days_from_civil counts it).
function(_file_operate_epoch_of_date year month day out)
  # The year from March, so that a leap day ends it (years from 1970 on, no negative eras).
  set(y "${year}")
  if(month LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR mp "${month} + 9")
  else()
    math(EXPR mp "${month} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${day} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR seconds "(${era} * 146097 + ${doe} - 719468) * 86400")
  set(${out} "${seconds}" PARENT_SCOPE)
endfunction()

# OUT: the time of the sources in SOURCE_DIR for VERSION; WHENCE: where it came from.
function(file_operate_source_date_epoch source_dir version out whence)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${out} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    set(${whence} "SOURCE_DATE_EPOCH" PARENT_SCOPE)
    return()
  endif()
  find_program(git git NO_CACHE)
  if(git)
    # Only a work tree whose top is these sources: a tarball unpacked inside another project's
    # work tree is not dated by that project's commits.
    execute_process(COMMAND "${git}" -C "${source_dir}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" real_source_dir)
    endif()
    if(status EQUAL 0 AND top STREQUAL real_source_dir)
      execute_process(COMMAND "${git}" -C "${source_dir}" log -1 --format=%ct
                      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE status ERROR_QUIET)
      if(status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
        set(${out} "${commit_time}" PARENT_SCOPE)
        set(${whence} "the last commit" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  file(READ "${source_dir}/NEWS.md" news)
  string(REPLACE "." "\\." escaped "${version}")
  if("\n${news}" MATCHES "\n## ${escaped} \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)\n")
    set(year "${CMAKE_MATCH_1}")
    set(month "${CMAKE_MATCH_2}")
    set(day "${CMAKE_MATCH_3}")
    # Without the leading zero: math(EXPR) reads no "08".
    string(REGEX REPLACE "^0" "" month "${month}")
    string(REGEX REPLACE "^0" "" day "${day}")
    _file_operate_epoch_of_date(${year} ${month} ${day} seconds)
    set(${out} "${seconds}" PARENT_SCOPE)
    set(${whence} "the release date of ${version} in NEWS.md" PARENT_SCOPE)
    return()
  endif()
  set(${out} "" PARENT_SCOPE)
  set(${whence} "no SOURCE_DATE_EPOCH, no git work tree at ${source_dir}, and NEWS.md gives no \
release date for ${version} ('## ${version} (YYYY-MM-DD)')" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file_operate_source_date_epoch("${SOURCE_DIR}" "${VERSION}" seconds whence)
  if(seconds STREQUAL "")
    message(FATAL_ERROR "No time for the sources: ${whence}")
  endif()
  message("${seconds} (${whence})")
endif()

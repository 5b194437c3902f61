# cmake -DSOURCE_DIR=DIR -P check_include_walls.cmake
#
# Fails, naming each file and line, when an include crosses a wall of the
# tree under DIR (docs/design.md, "Who may include what"):
#   - a public header under include/ includes a header that is not itself
#     under include/: an installed header would need one that is not
#     installed;
#   - a file of tools/, examples/, bindings/, bench/ or fuzz/ includes a
#     library-private header (network/internal/...);
#   - the shared support under network/support/ includes one, which would
#     hand it on to everything that includes the support.
# The library's own sources (network/*.cpp) and the tests of its internals
# may include network/internal/; nothing here checks them.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR -P check_include_walls.cmake")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(include_line "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
set(violations "")
set(checked 0)

# Calls check_include(FILE LINE_NUMBER HEADER) for every include of FILE.
macro(each_include file)
  # One list element a line: the characters that CMake's lists treat
  # specially, which no include line holds, are dropped first.
  file(READ "${file}" text)
  string(REGEX REPLACE "[][;\\]" "" text "${text}")
  string(REPLACE "\n" ";" text_lines "${text}")
  set(number 0)
  foreach(line IN LISTS text_lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "${include_line}")
      check_include("${file}" ${number} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  math(EXPR checked "${checked} + 1")
endmacro()

function(violation file number header why)
  file(RELATIVE_PATH relative "${SOURCE_DIR}" "${file}")
  set(violations "${violations}\n${relative}:${number}: ${header}: ${why}"
    PARENT_SCOPE)
endfunction()

macro(check_include file number header)
  if(rule STREQUAL "public")
    # Standard and zstd headers come through <...>; a header of this tree
    # is named from the include root, and must be there.
    if("${header}" MATCHES "^network/" AND NOT EXISTS "${SOURCE_DIR}/include/${header}")
      violation("${file}" ${number} "${header}"
        "a public header includes one that is not public")
    elseif("${header}" MATCHES "^(tools|tests|bench|fuzz|examples|bindings)/")
      violation("${file}" ${number} "${header}"
        "a public header includes one that is not public")
    endif()
  elseif("${header}" MATCHES "^network/internal/")
    violation("${file}" ${number} "${header}" "${why_private}")
  endif()
endmacro()

set(sources "")
foreach(extension cpp cc c h hpp)
  list(APPEND sources "*.${extension}")
endforeach()

set(rule public)
list(TRANSFORM sources PREPEND "${SOURCE_DIR}/include/" OUTPUT_VARIABLE patterns)
file(GLOB_RECURSE files ${patterns})
foreach(file IN LISTS files)
  each_include("${file}")
endforeach()

set(rule private)
foreach(part tools examples bindings bench fuzz network/support)
  if(part STREQUAL "network/support")
    set(why_private "the shared support includes a library-private header")
  else()
    set(why_private "only the library and the tests of its internals may include a library-private header")
  endif()
  list(TRANSFORM sources PREPEND "${SOURCE_DIR}/${part}/" OUTPUT_VARIABLE patterns)
  file(GLOB_RECURSE files ${patterns})
  foreach(file IN LISTS files)
    each_include("${file}")
  endforeach()
endforeach()

if(violations)
  string(REGEX MATCHALL "\n" found "${violations}")
  list(LENGTH found count)
  message(NOTICE "${violations}")
  message(FATAL_ERROR "include walls: ${count} crossed")
endif()
message(STATUS "include walls: ${checked} files, no wall crossed")

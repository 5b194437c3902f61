# cmake -DSOURCE_DIR=DIR -P check_build_parts.cmake
#
# Fails, naming each, when the build of the tree under DIR does not show its
# parts where a reader looks for them (docs/design.md):
#   - a directory with a CMakeLists.txt that no add_subdirectory adds;
#   - one added by a file other than the root CMakeLists.txt or the one of
#     the directory above it, an add_subdirectory that reaches outside its
#     own directory (through a variable or ".."), or one in a module (.cmake)
#     rather than a CMakeLists.txt.
# tests/consumer/ holds projects of their own, which the packaging check
# builds against an install, and build trees are not the source: both are
# left out.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR -P check_build_parts.cmake")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

file(GLOB_RECURSE lists RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*CMakeLists.txt")
set(parts "")
foreach(list IN LISTS lists)
  if(list MATCHES "(^|/)CMakeLists\\.txt$" AND
     NOT list MATCHES "^(build[^/]*|\\.git|tests/consumer)/" AND
     NOT list STREQUAL "CMakeLists.txt")
    get_filename_component(part "${list}" DIRECTORY)
    list(APPEND parts "${part}")
  endif()
endforeach()

set(problems "")
set(added "")
foreach(list IN LISTS parts ITEMS "")
  if(list STREQUAL "")
    set(file "${SOURCE_DIR}/CMakeLists.txt")
    set(from "")
  else()
    set(file "${SOURCE_DIR}/${list}/CMakeLists.txt")
    set(from "${list}/")
  endif()
  file(STRINGS "${file}" calls REGEX "^[ \t]*add_subdirectory[ \t]*\\(")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^[ \t]*add_subdirectory[ \t]*\\([ \t]*([^ \t)]*).*" "\\1"
      path "${call}")
    if(path MATCHES "\\$|\\.\\.|^/")
      string(APPEND problems "\n${from}CMakeLists.txt: add_subdirectory(${path}) reaches outside its directory")
      continue()
    endif()
    set(target "${from}${path}")
    get_filename_component(parent "${target}" DIRECTORY)
    if(NOT from STREQUAL "" AND NOT "${parent}/" STREQUAL "${from}")
      string(APPEND problems "\n${from}CMakeLists.txt: adds ${target}, which is not a directory of its own")
    elseif(from STREQUAL "" OR "${parent}/" STREQUAL "${from}")
      list(APPEND added "${target}")
    endif()
  endforeach()
endforeach()

# A module or a script included from a CMakeLists.txt hides what it adds.
file(GLOB_RECURSE modules RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cmake")
foreach(module IN LISTS modules)
  if(module MATCHES "^(build[^/]*|\\.git|tests/consumer)/")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${module}" calls
    REGEX "^[ \t]*add_subdirectory[ \t]*\\(")
  if(calls)
    string(APPEND problems "\n${module}: adds a part from outside a CMakeLists.txt")
  endif()
endforeach()

foreach(part IN LISTS parts)
  if(NOT part IN_LIST added)
    string(APPEND problems "\n${part}/CMakeLists.txt: no add_subdirectory adds it")
  endif()
endforeach()

if(problems)
  string(REGEX MATCHALL "\n" found "${problems}")
  list(LENGTH found count)
  message(NOTICE "${problems}")
  message(FATAL_ERROR "build parts: ${count} not shown")
endif()
list(LENGTH parts count)
message(STATUS "build parts: ${count} directories, each added where it belongs")

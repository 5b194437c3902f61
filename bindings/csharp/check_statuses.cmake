# cmake -DC_HEADER=include/network/tarnwick.h -DCSHARP=bindings/csharp/Tarnwick.cs
#       -P check_statuses.cmake
#
# Fails, naming them, unless the C# TarnwickStatus enumeration holds exactly
# the values of tarnwick.h's tarnwick_status, each under the C name spelled
# in C#'s case (TARNWICK_BUFFER_TOO_SMALL = -2 is BufferTooSmall = -2). The
# C# side mirrors the C values by hand; this holds them together on every
# machine, mono or not.

cmake_minimum_required(VERSION 3.25)

# The NAME=VALUE pairs of the enumeration between `begin` and the next "}"
# in `path`.
function(enum_values path begin out)
  file(READ "${path}" text)
  # Comments may hold "=", digits or braces; only code counts.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(FIND "${text}" "${begin}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${path}: no \"${begin}\"")
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "}" end)
  string(SUBSTRING "${text}" 0 ${end} body)
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*-?[0-9]+" entries
    "${body}")
  set(pairs "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "[ \t]" "" entry "${entry}")
    list(APPEND pairs "${entry}")
  endforeach()
  set(${out} "${pairs}" PARENT_SCOPE)
endfunction()

foreach(input C_HEADER CSHARP)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "usage: cmake -DC_HEADER=... -DCSHARP=... -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()

enum_values("${C_HEADER}" "typedef enum tarnwick_status" c_pairs)
enum_values("${CSHARP}" "enum TarnwickStatus" csharp_pairs)

# BufferTooSmall=-2 spelled as C spells it: TARNWICK_BUFFER_TOO_SMALL=-2.
set(spelled "")
foreach(pair IN LISTS csharp_pairs)
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" pair "${pair}")
  string(TOUPPER "TARNWICK_${pair}" pair)
  list(APPEND spelled "${pair}")
endforeach()

list(LENGTH c_pairs c_count)
if(c_count EQUAL 0)
  message(FATAL_ERROR "${C_HEADER}: no status values found")
endif()
set(only_c ${c_pairs})
list(REMOVE_ITEM only_c ${spelled})
set(only_csharp ${spelled})
list(REMOVE_ITEM only_csharp ${c_pairs})
if(only_c OR only_csharp)
  message(FATAL_ERROR "the C# statuses differ from tarnwick.h's:\n"
    "  only in ${C_HEADER}: ${only_c}\n"
    "  only in ${CSHARP} (as C spells them): ${only_csharp}")
endif()
list(LENGTH spelled csharp_count)
if(NOT csharp_count EQUAL c_count)
  message(FATAL_ERROR "the C# statuses repeat a value: ${spelled}")
endif()
message(STATUS "${c_count} status values agree: ${c_pairs}")

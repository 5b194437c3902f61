# cmake -DC_HEADER=... -DCSHARP=... -DCHECK=check_statuses.cmake -DWORK=DIR
#       -P check_statuses_test.cmake
#
# The check of the C# statuses against tarnwick.h, on copies of both files
# with one drift each: every drift must fail the check, and the files as
# they stand must pass it.

cmake_minimum_required(VERSION 3.25)

function(run_check header csharp result)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DC_HEADER=${header} -DCSHARP=${csharp}
      -P ${CHECK}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  set(${result} ${status} PARENT_SCOPE)
endfunction()

file(READ "${C_HEADER}" header)
file(READ "${CSHARP}" csharp)
file(MAKE_DIRECTORY "${WORK}")

run_check("${C_HEADER}" "${CSHARP}" status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the check fails on the files as they stand")
endif()

# name | file changed (C or CSHARP) | text | its replacement
set(drifts
  "a value changed|CSHARP|UnknownBaseline = -5|UnknownBaseline = -6"
  "a status missing in C#|CSHARP|        UnknownBaseline = -5,\n|"
  "a status only in C#|CSHARP|        Ok = 0,\n|        Ok = 0,\n        Spare = -9,\n"
  "a name misspelled|CSHARP|BufferTooSmall = -2|BufferTooSmal = -2"
  "a status only in C|C|  TARNWICK_STALE_PACKET = -7\n|  TARNWICK_STALE_PACKET = -7,\n  TARNWICK_SPARE = -8\n"
  "a value repeated in C#|CSHARP|        Ok = 0,\n|        Ok = 0,\n        Ok = 0,\n")
set(index 0)
foreach(drift IN LISTS drifts)
  string(REPLACE "|" ";" fields "${drift}")
  list(GET fields 0 name)
  list(GET fields 1 which)
  list(GET fields 2 from)
  list(LENGTH fields count)
  set(to "")
  if(count GREATER 3)
    list(GET fields 3 to)
  endif()
  math(EXPR index "${index} + 1")
  set(drifted_header "${C_HEADER}")
  set(drifted_csharp "${CSHARP}")
  if(which STREQUAL "C")
    string(REPLACE "${from}" "${to}" text "${header}")
    set(original "${header}")
    set(drifted_header "${WORK}/drift${index}.h")
    file(WRITE "${drifted_header}" "${text}")
  else()
    string(REPLACE "${from}" "${to}" text "${csharp}")
    set(original "${csharp}")
    set(drifted_csharp "${WORK}/drift${index}.cs")
    file(WRITE "${drifted_csharp}" "${text}")
  endif()
  if(text STREQUAL original)
    message(FATAL_ERROR "${name}: \"${from}\" is not in the file any more; "
      "this test wants a drift that still applies")
  endif()
  run_check("${drifted_header}" "${drifted_csharp}" status)
  if(status EQUAL 0)
    message(FATAL_ERROR "${name}: the check passed")
  endif()
  message(STATUS "${name}: refused")
endforeach()

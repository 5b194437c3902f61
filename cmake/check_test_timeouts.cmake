# cmake -DCTEST=ctest -DBUILD_DIR=DIR -P check_test_timeouts.cmake
#
# Fails, naming them, when any test that CTest lists in DIR has no TIMEOUT:
# a test declared without one could hang the run. Placeholders of test
# binaries that were not built are left out; they run nothing.
execute_process(
  COMMAND ${CTEST} --test-dir ${BUILD_DIR} --show-only=json-v1
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest --show-only failed: ${status}")
endif()
string(JSON count LENGTH "${listing}" tests)
set(without "")
set(checked 0)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${listing}" tests ${i} name)
    if(name MATCHES "_NOT_BUILT$")
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    set(timeout "")
    string(JSON properties ERROR_VARIABLE none
      GET "${listing}" tests ${i} properties)
    if(NOT none)
      string(JSON property_count LENGTH "${properties}")
      if(property_count GREATER 0)
        math(EXPR last_property "${property_count} - 1")
        foreach(j RANGE ${last_property})
          string(JSON property GET "${properties}" ${j} name)
          if(property STREQUAL "TIMEOUT")
            string(JSON timeout GET "${properties}" ${j} value)
          endif()
        endforeach()
      endif()
    endif()
    if(timeout STREQUAL "" OR timeout LESS_EQUAL 0)
      list(APPEND without "${name}")
    endif()
  endforeach()
endif()
if(without)
  list(JOIN without "\n  " names)
  message(FATAL_ERROR "tests without a TIMEOUT:\n  ${names}")
endif()
message(STATUS "${checked} tests, each with a TIMEOUT")

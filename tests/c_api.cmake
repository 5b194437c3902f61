# The C API's tests: the C program (c_api_test.c, C99 and pedantic, as a C
# caller compiles it) and its C++ side (c_api_round_trip_test.cpp), which
# holds it to the C++ API on the same bytes.
enable_language(C)

add_executable(c_api_test c_api_test.c)
target_link_libraries(c_api_test PRIVATE Tarnwick::network)
set_target_properties(c_api_test PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
  LINKER_LANGUAGE CXX)
target_compile_options(c_api_test PRIVATE -Wall -Wextra -pedantic -Werror)
# Labelled tool, so that CI's memory check runs it under valgrind: the
# command it gives in TARNWICK_TEST_TOOL_WRAPPER wraps the program itself
# here, as process.h wraps the tools the other tool tests run.
add_test(NAME CApiTest.FromC
  COMMAND sh -c "exec \${TARNWICK_TEST_TOOL_WRAPPER} \"$0\""
    $<TARGET_FILE:c_api_test>)
set_tests_properties(CApiTest.FromC PROPERTIES LABELS tool)
tarnwick_test_timeout(CApiTest.FromC)

# One case starts a thread, to show the last error is per thread.
tarnwick_add_test(c_api_round_trip_test c_api_round_trip_test.cpp
  LABELS threads)
target_link_libraries(c_api_round_trip_test PRIVATE
  tarnwick_allocation_counter)

# Each failure's kind, C status and message against error_statuses.txt, the
# table that the C# binding's test holds its statuses to as well.
tarnwick_add_test(error_kinds_test error_kinds_test.cpp)
target_compile_definitions(error_kinds_test PRIVATE
  TARNWICK_ERROR_STATUSES="${CMAKE_CURRENT_SOURCE_DIR}/error_statuses.txt")

# The C# binding mirrors tarnwick.h's status values by hand: checked here,
# where mono is not needed, and the check itself against drifted copies.
set(_tarnwick_csharp_dir ${PROJECT_SOURCE_DIR}/bindings/csharp)
add_test(NAME CSharpBinding.StatusesMatchTheCHeader
  COMMAND ${CMAKE_COMMAND}
    -DC_HEADER=${PROJECT_SOURCE_DIR}/include/network/tarnwick.h
    -DCSHARP=${_tarnwick_csharp_dir}/Tarnwick.cs
    -P ${_tarnwick_csharp_dir}/check_statuses.cmake)
add_test(NAME CSharpBinding.StatusCheckRefusesDrift
  COMMAND ${CMAKE_COMMAND}
    -DC_HEADER=${PROJECT_SOURCE_DIR}/include/network/tarnwick.h
    -DCSHARP=${_tarnwick_csharp_dir}/Tarnwick.cs
    -DCHECK=${_tarnwick_csharp_dir}/check_statuses.cmake
    -DWORK=${CMAKE_CURRENT_BINARY_DIR}/status_drift
    -P ${_tarnwick_csharp_dir}/check_statuses_test.cmake)
tarnwick_test_timeout(CSharpBinding.StatusesMatchTheCHeader)
tarnwick_test_timeout(CSharpBinding.StatusCheckRefusesDrift)

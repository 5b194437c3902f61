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

if(TARGET tarnwick-compile-dictionary)
  add_subdirectory(${PROJECT_SOURCE_DIR}/bindings/csharp
    ${PROJECT_BINARY_DIR}/bindings/csharp)
endif()

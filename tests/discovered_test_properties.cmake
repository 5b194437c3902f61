# Included by CTest after the discovered tests. Labels "tool" the tests that
# run tarnwick-compile-dictionary as a process and may run under valgrind
# (the address-space limit tests may not), and bounds the fault tests so that
# a hang fails instead of stalling the run.
set(_tool_tests ${compile_dictionary_test_TESTS})
foreach(_test IN LISTS fault_injection_test_TESTS)
  if(_test MATCHES "^ToolFaultTest\\.")
    list(APPEND _tool_tests "${_test}")
  endif()
endforeach()
if(_tool_tests)
  set_tests_properties(${_tool_tests} PROPERTIES LABELS tool)
endif()
foreach(_tests IN ITEMS fault_injection_test_TESTS parallel_writers_test_TESTS)
  if(${_tests})
    set_tests_properties(${${_tests}} PROPERTIES TIMEOUT 300)
  endif()
endforeach()

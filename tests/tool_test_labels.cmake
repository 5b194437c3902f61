# Included by CTest after the discovered tests: labels "tool" the tests that
# run tarnwick-compile-dictionary as a process and may run under valgrind
# (the address-space limit tests may not).
set(_tool_tests ${compile_dictionary_test_TESTS})
foreach(_test IN LISTS fault_injection_test_TESTS)
  if(_test MATCHES "^ToolFaultTest\\.")
    list(APPEND _tool_tests "${_test}")
  endif()
endforeach()
if(_tool_tests)
  set_tests_properties(${_tool_tests} PROPERTIES LABELS tool)
endif()

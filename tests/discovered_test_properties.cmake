# Included by CTest after the discovered tests. Labels "tool" the tests that
# run a tool (tarnwick-compile-dictionary, tarnwick-recover-log) as a process
# and can run under valgrind, and bounds the fault tests so that a hang fails
# instead of stalling the run.
# Left out: the address-space limit tests (valgrind needs more), and tests
# that give the tool an argv[0] of their own (valgrind passes the program's
# path instead).
set(_tool_tests "")
foreach(_test IN LISTS compile_dictionary_test_TESTS)
  if(NOT _test MATCHES "Argv0Unaltered")
    list(APPEND _tool_tests "${_test}")
  endif()
endforeach()
foreach(_test IN LISTS compile_from_buffer_test_TESTS recover_log_test_TESTS)
  if(_test MATCHES "^(CompileFromBuffer|RecoverLogTool)Test\\."
     AND NOT _test MATCHES "Argv0Unaltered")
    list(APPEND _tool_tests "${_test}")
  endif()
endforeach()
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

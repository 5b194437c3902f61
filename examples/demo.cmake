# The whole path, as the `demo` target and the example_demo_whole_path test
# run it:
#
#   cmake -DRECORD=<tarnwick-record-example> -DCOMPILE=<tarnwick-compile-dictionary>
#         -DLOAD=<tarnwick-load-example> -DEVALUATE=<tarnwick-evaluate-dictionary>
#         -DWORK_DIR=<dir> -P demo.cmake
#
# Records the states of a game world into a state sample log, compiles a
# dictionary from it, loads the dictionary back and fails unless its id is the
# one the compiler printed; then evaluates capacities on states they were not
# trained on, beside delta packets against the previous state, and fails
# unless the report names a capacity to ship and compares the delta row with
# it.

foreach(variable RECORD COMPILE LOAD EVALUATE WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "demo.cmake: -D${variable}=... is missing")
  endif()
endforeach()

# Run inside WORK_DIR, so that the programs print short file names.
set(log game_state.log)
set(dictionary game_state.dict)
file(MAKE_DIRECTORY "${WORK_DIR}")
# A step that fails must not pass on the files of an earlier run.
file(REMOVE_RECURSE "${WORK_DIR}/${log}" "${WORK_DIR}/${dictionary}"
  "${WORK_DIR}/capacities")

execute_process(
  COMMAND "${RECORD}" "${log}" 10000
  WORKING_DIRECTORY "${WORK_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)

execute_process(
  COMMAND "${COMPILE}" "--input=${log}" "--output=${dictionary}"
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE status
  ERROR_VARIABLE summary
  ECHO_ERROR_VARIABLE
  ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "demo: tarnwick-compile-dictionary failed")
endif()
if(NOT summary MATCHES "^tarnwick-compile-dictionary: wrote [0-9]+ compressed bytes to .+ from [0-9]+ raw dictionary bytes and [0-9]+ samples, id ([0-9a-f]+)$")
  message(FATAL_ERROR "demo: that is not the compiler's summary line")
endif()
set(id "${CMAKE_MATCH_1}")
string(LENGTH "${id}" id_length)
if(NOT id_length EQUAL 16)
  message(FATAL_ERROR "demo: the id ${id} does not have 16 digits")
endif()

# The loader checks the id itself (it fails on a mismatch); its report is
# checked too, so that a loader that ignored the expected id is caught.
execute_process(
  COMMAND "${LOAD}" "${dictionary}" "${id}"
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE report
  ECHO_OUTPUT_VARIABLE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "demo: tarnwick-load-example failed")
endif()
if(NOT report MATCHES "loaded dictionary ${id} ")
  message(FATAL_ERROR "demo: the loaded dictionary's id is not ${id}")
endif()

# The compiled dictionary has seen every sample of the log, so the evaluation
# trains its own on the first three quarters and measures them on the rest.
file(MAKE_DIRECTORY "${WORK_DIR}/capacities")
execute_process(
  COMMAND "${EVALUATE}" --train=8192,16384,32768,65536 --delta
    --output-dir=capacities "${log}"
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE report
  ECHO_OUTPUT_VARIABLE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "demo: tarnwick-evaluate-dictionary failed")
endif()
if(NOT report MATCHES "\nsmallest capacity within 1% of the best: ([0-9]+) ")
  message(FATAL_ERROR "demo: the evaluation names no capacity to ship")
endif()
if(NOT EXISTS "${WORK_DIR}/capacities/${CMAKE_MATCH_1}.dict")
  message(FATAL_ERROR "demo: capacities/${CMAKE_MATCH_1}.dict was not written")
endif()
if(NOT report MATCHES "\ndelta 1 [^\n]*\n" OR
   NOT report MATCHES "\ndelta 1: mean packet [0-9.]+ bytes, [0-9.]+ times the best dictionary's [0-9.]+ bytes \\([0-9]+\\)\n$")
  message(FATAL_ERROR "demo: the evaluation shows no delta row beside the dictionaries")
endif()

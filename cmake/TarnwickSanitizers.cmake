# Sanitizer and fuzzing builds, as the options of the root CMakeLists.txt ask
# (TARNWICK_SANITIZE_ADDRESS, TARNWICK_SANITIZE_THREAD, TARNWICK_BUILD_FUZZERS).
# The flags are the usage requirements of one interface library,
# tarnwick_sanitizers, that every target of this project links once the whole
# tree is known; a parent project's targets and flags are left alone.

if(TARNWICK_SANITIZE_THREAD AND
   (TARNWICK_SANITIZE_ADDRESS OR TARNWICK_BUILD_FUZZERS))
  message(FATAL_ERROR
    "TARNWICK_SANITIZE_THREAD cannot be combined with "
    "TARNWICK_SANITIZE_ADDRESS or TARNWICK_BUILD_FUZZERS")
endif()
if(TARNWICK_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR
    "TARNWICK_BUILD_FUZZERS needs clang's libFuzzer "
    "(for example -DCMAKE_CXX_COMPILER=clang++)")
endif()

add_library(tarnwick_sanitizers INTERFACE)
set(_tarnwick_sanitize "")
if(TARNWICK_SANITIZE_ADDRESS OR TARNWICK_BUILD_FUZZERS)
  set(_tarnwick_sanitize -fsanitize=address,undefined)
elseif(TARNWICK_SANITIZE_THREAD)
  set(_tarnwick_sanitize -fsanitize=thread)
endif()
if(_tarnwick_sanitize)
  # A sanitizer report must fail the run, UBSan's included. Its stack traces
  # need line tables only, and -O1 is what the sanitizers' own documentation
  # advises: with -O2 and full debug information (-g) these builds took twice
  # the compile time, and their tests ran no faster.
  target_compile_options(tarnwick_sanitizers INTERFACE
    ${_tarnwick_sanitize} -fno-sanitize-recover=all -fno-omit-frame-pointer
    $<$<CONFIG:RelWithDebInfo,Debug>:-g1> $<$<CONFIG:RelWithDebInfo>:-O1>
    $<$<BOOL:${TARNWICK_BUILD_FUZZERS}>:-fsanitize=fuzzer-no-link>)
  target_link_options(tarnwick_sanitizers INTERFACE ${_tarnwick_sanitize})
endif()

# Called once the whole tree has been read, so that the tests, tools,
# benchmarks and examples are instrumented like the library they link.
function(_tarnwick_link_sanitizers directory)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target}
        PRIVATE $<BUILD_INTERFACE:tarnwick_sanitizers>)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _tarnwick_link_sanitizers("${subdirectory}")
  endforeach()
endfunction()

if(_tarnwick_sanitize)
  cmake_language(DEFER CALL _tarnwick_link_sanitizers "${PROJECT_SOURCE_DIR}")
endif()

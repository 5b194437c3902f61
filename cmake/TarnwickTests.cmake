# Test timeouts, in one place. Every test of the tree has one, so that a hang
# fails the run at once instead of stalling it: each case of a GoogleTest
# binary (tarnwick_add_test in tests/CMakeLists.txt), bench-smoke, the
# example's demo and the fuzz corpus replays. TARNWICK_TEST_TIMEOUT, declared
# with the other options in the root CMakeLists.txt, is the default; a test
# that is slow by design asks for more where it is declared. The test
# "test-timeouts" fails when any test of the build has none.
#
# The default leaves room for valgrind, under which .ci/run runs the tools of
# the tests labelled tool while the fuzzers run: their slowest case takes
# about half a minute there on 15 cores (half a second without), and a
# machine may have two. The sanitizer builds are slower than the plain one
# too.

# tarnwick_test_timeout(TEST... [SECONDS seconds]) gives tests declared with
# add_test their timeout: the default, or `seconds`.
function(tarnwick_test_timeout)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "SECONDS" "")
  if(NOT arg_SECONDS)
    set(arg_SECONDS ${TARNWICK_TEST_TIMEOUT})
  endif()
  set_tests_properties(${arg_UNPARSED_ARGUMENTS}
    PROPERTIES TIMEOUT ${arg_SECONDS})
endfunction()

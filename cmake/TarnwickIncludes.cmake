# What the tree's own targets find on their include path besides the public
# headers that Tarnwick::network gives: the source root, so that the tools,
# tests, benchmarks, harnesses and examples include one another as
# "tools/...", "tests/...", "bench/...", "fuzz/..." and "examples/...". The
# library's private headers are "network/internal/..." (the library's sources
# and the tests of its internals alone), and the support the library shares
# with the rest of the tree is "network/support/..."; neither is installed.
add_library(tarnwick_source_tree INTERFACE)
target_include_directories(tarnwick_source_tree
  INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)

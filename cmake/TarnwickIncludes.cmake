# What the tree's own targets find on their include path besides the public
# headers that Tarnwick::network gives: the source root, so that the tools,
# tests, benchmarks, harnesses and examples include one another as
# "tools/...", "tests/...", "bench/...", "fuzz/..." and "examples/...", and a
# test or benchmark of the library's internals reaches its private headers as
# "network/...".
add_library(tarnwick_source_tree INTERFACE)
target_include_directories(tarnwick_source_tree
  INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)

# What the tree's targets find on their include path. The source root holds
# the library's private headers (network/dictionary_training.h,
# network/file_input.h, network/state_sample_format.h,
# network/state_sample_buffer_filler.h), so it is on the include path only of
# the library itself and of the targets that link tarnwick_network_private:
# a test, benchmark or harness that includes a private header says so there.
#
#   Tarnwick::network         the public headers alone, from a directory of
#                             links to them (network/CMakeLists.txt)
#   tarnwick_source_tree      every directory of the tree but network/: what
#                             the tools, tests, benchmarks, harnesses and
#                             examples include as "tools/...", "tests/...",
#                             "bench/...", "fuzz/..." and "examples/..."
#   tarnwick_network_private  the source root, private headers and all

set(_tarnwick_tree_dir ${PROJECT_BINARY_DIR}/include/tree)
file(MAKE_DIRECTORY ${_tarnwick_tree_dir})
foreach(_tarnwick_part IN ITEMS tools tests bench fuzz examples)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${_tarnwick_part}
    ${_tarnwick_tree_dir}/${_tarnwick_part} SYMBOLIC)
endforeach()
add_library(tarnwick_source_tree INTERFACE)
target_include_directories(tarnwick_source_tree
  INTERFACE $<BUILD_INTERFACE:${_tarnwick_tree_dir}>)

add_library(tarnwick_network_private INTERFACE)
target_include_directories(tarnwick_network_private
  INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)

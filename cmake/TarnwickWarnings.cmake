# Warnings for the project's own targets only; a consumer's flags are left
# alone. Builds that must stay clean add -DCMAKE_COMPILE_WARNING_AS_ERROR=ON.
add_library(tarnwick_warnings INTERFACE)
target_compile_options(tarnwick_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion>)

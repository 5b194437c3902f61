// Compiled as the tests are, without tarnwick_network_private: the build
// fails when the library's private headers come within reach of a target
// that does not say it needs them (cmake/TarnwickIncludes.cmake).

#include "network/state_packets.h"
#include "network/state_samples.h"

#if __has_include("network/dictionary_training.h")
#error "network/dictionary_training.h is on the tests' include path"
#endif
#if __has_include("network/file_input.h")
#error "network/file_input.h is on the tests' include path"
#endif
#if __has_include("network/state_sample_format.h")
#error "network/state_sample_format.h is on the tests' include path"
#endif
#if __has_include("network/state_sample_buffer_filler.h")
#error "network/state_sample_buffer_filler.h is on the tests' include path"
#endif

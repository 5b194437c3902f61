// tarnwick-bench-child: a reader that a benchmark measures in a process of
// its own, so that the peak resident memory is the reader's alone.
//
//   tarnwick-bench-child library|buffer|naive LOG SAMPLES
//
// Reads LOG with read_state_sample_file (library), read_state_sample_buffer
// (buffer) or the naive reader, and exits 0 when it yields SAMPLES samples,
// destroyed before the exit.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bench/naive_readers.h"
#include "network/state_samples.h"

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "library" && mode != "buffer" && mode != "naive") {
    std::fprintf(stderr,
                 "usage: tarnwick-bench-child library|buffer|naive LOG N\n");
    return 2;
  }
  try {
    std::size_t count = 0;
    if (mode == "buffer") {
      count = Network::read_state_sample_buffer(argv[2]).size();
    } else {
      count = (mode == "library"
                   ? Network::read_state_sample_file(argv[2])
                   : TarnwickBench::naive_read_state_sample_file(argv[2]))
                  .size();
    }
    if (count != std::stoull(argv[3])) {
      std::fprintf(stderr, "tarnwick-bench-child: %zu samples, not %s\n", count,
                   argv[3]);
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarnwick-bench-child: %s\n", error.what());
    return 1;
  }
  return 0;
}

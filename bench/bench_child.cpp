// tarnwick-bench-child: a reader that a benchmark measures in a process of
// its own, so that the peak resident memory is the reader's alone.
//
//   tarnwick-bench-child library|naive LOG SAMPLES
//
// Reads LOG with read_state_sample_file (library) or the naive reader, and
// exits 0 when it yields SAMPLES samples, destroyed before the exit.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bench/naive_readers.h"
#include "network/state_samples.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "library") != 0 &&
                    std::strcmp(argv[1], "naive") != 0)) {
    std::fprintf(stderr, "usage: tarnwick-bench-child library|naive LOG N\n");
    return 2;
  }
  try {
    const bool library = std::strcmp(argv[1], "library") == 0;
    const std::vector<std::string> samples =
        library ? Network::read_state_sample_file(argv[2])
                : TarnwickBench::naive_read_state_sample_file(argv[2]);
    if (samples.size() != std::stoull(argv[3])) {
      std::fprintf(stderr, "tarnwick-bench-child: %zu samples, not %s\n",
                   samples.size(), argv[3]);
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarnwick-bench-child: %s\n", error.what());
    return 1;
  }
  return 0;
}

// References rather than baselines: what a straightforward reader does, to
// show what the library's readers save.

#ifndef TARNWICK_BENCH_NAIVE_READERS_H_
#define TARNWICK_BENCH_NAIVE_READERS_H_

#include <string>
#include <vector>

namespace TarnwickBench {

// A std::istreambuf_iterator copy, byte by byte.
std::string naive_read(const std::string& path);

// A stream copy, a result that grows by appending, and a sample list that
// grows by doubling.
std::vector<std::string> naive_read_state_sample_file(const std::string& path);

}  // namespace TarnwickBench

#endif  // TARNWICK_BENCH_NAIVE_READERS_H_

// tarnwick-bench-child: a reader that a benchmark measures in a process of
// its own, so that the peak resident memory is the reader's alone.
//
//   tarnwick-bench-child library|buffer|naive|log-stream LOG SAMPLES
//   tarnwick-bench-child write LOG OUT
//
// Reads LOG with read_state_sample_file (library), read_state_sample_buffer
// (buffer), the naive reader or StateSampleReader (log-stream), and exits 0
// when it yields SAMPLES samples, destroyed before the exit. `write` reads
// LOG's samples a batch at a time and writes them to OUT with
// StateSampleWriter, printing on standard output the seconds spent writing
// alone.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "bench/naive_readers.h"
#include "network/state_samples.h"

namespace {

// Writes LOG's samples to OUT, a batch of about 16 MiB at a time; returns
// the seconds that the writer's calls took.
double time_writing(const std::string& log, const std::string& out) {
  Network::StateSampleReader reader(log);
  Network::StateSampleWriter writer(out, 0);
  Network::StateSampleBuffer batch;
  std::chrono::steady_clock::duration writing{};
  std::string_view sample;
  bool more = true;
  while (more) {
    more = reader.next(sample);
    if (more) batch.append(sample);
    if (batch.bytes().size() < (std::size_t{16} << 20) && more) continue;
    const auto start = std::chrono::steady_clock::now();
    writer.write_records(batch);
    if (!more) writer.close();
    writing += std::chrono::steady_clock::now() - start;
    batch = Network::StateSampleBuffer();
  }
  return std::chrono::duration<double>(writing).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "library" && mode != "buffer" && mode != "naive" &&
      mode != "log-stream" && mode != "write") {
    std::fprintf(
        stderr,
        "usage: tarnwick-bench-child library|buffer|naive|log-stream LOG "
        "N\n       tarnwick-bench-child write LOG OUT\n");
    return 2;
  }
  try {
    if (mode == "write") {
      std::printf("%.6f\n", time_writing(argv[2], argv[3]));
      return 0;
    }
    std::size_t count = 0;
    if (mode == "log-stream") {
      Network::StateSampleReader reader(argv[2]);
      std::string_view sample;
      while (reader.next(sample)) ++count;
    } else if (mode == "buffer") {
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

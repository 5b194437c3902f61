// What every benchmark shares: the run's scale, the scratch directory (from
// the shared test support, as are the file I/O and the heap counters). Child
// processes (launcher.h), the sample logs (sample_logs.h) and the table of
// ratios (reporter.h) have headers of their own.

#ifndef TARNWICK_BENCH_BENCH_SUPPORT_H_
#define TARNWICK_BENCH_BENCH_SUPPORT_H_

#include <cstdint>
#include <string>

#include "tests/support/allocation_counter.h"
#include "tests/support/scratch.h"

namespace TarnwickBench {

constexpr std::uint64_t MiB = 1024 * 1024;

// Sizes of one run. The smoke scale only shows that every benchmark works.
struct Scale {
  std::uint64_t read_file_bytes = 256 * MiB;  // file for read_file_bytes
  std::uint64_t log_content_bytes = 1024 * MiB;
  std::uint64_t tool_samples = 100000;
  std::uint64_t dictionary_bytes = 110 * 1024;
  std::uint64_t dictionary_training_bytes = 16 * MiB;
  std::uint64_t packet_training_bytes = 8 * MiB;  // the packets' dictionary
  std::uint64_t packet_dictionary_bytes = 64 * 1024;
  std::uint64_t evaluated_samples = 200000;  // packets per evaluation
  std::uint64_t evaluation_training_samples = 20000;
  // Content of the text logs that the compiler is timed on, beside the bare
  // sequence.
  std::uint64_t tool_content_small = 40 * MiB;
  std::uint64_t tool_content_large = 1024 * MiB;
  // The log stream reader: the fleet's shape at full size, the others less.
  std::uint64_t log_stream_content_bytes = 1024 * MiB;
  std::uint64_t log_stream_other_content_bytes = 256 * MiB;
  // The merge tool: 8 logs sampled, or 2 logs merged whole.
  std::uint64_t merge_log_content_bytes = 128 * MiB;
  std::uint64_t merge_big_log_content_bytes = 512 * MiB;
  std::uint64_t merge_max_samples = 200000;
  // The state stream server beside one sender per client: up to this many
  // clients, timed over this many ticks.
  std::uint64_t server_clients = 1024;
  std::int64_t server_ticks = 120;
};

const Scale& scale();
void use_smoke_scale();

// Heap allocations made through operator new so far, and their bytes: the
// tests' counter, which this program links.
using tarnwick_test::allocated_bytes;
using tarnwick_test::allocation_count;

// A directory under $TMPDIR (else /tmp), created on first use and removed
// with everything in it when the program ends.
const std::string& scratch_dir();
std::string scratch_path(const std::string& name);

std::uint64_t file_size(const std::string& path);

// Plain file I/O, the tests' own: the reader is the file read of a baseline
// too.
using tarnwick_test::read_file;
using tarnwick_test::write_file;

// Each source file registers its own benchmarks.
void register_read_benchmarks();
void register_tool_benchmarks();
void register_writer_benchmarks();
void register_dictionary_benchmarks();
void register_evaluate_benchmarks();
void register_one_pass_benchmarks();
void register_packet_benchmarks();
void register_state_stream_benchmarks();
void register_state_stream_server_benchmarks();
void register_log_stream_benchmarks();
void register_sample_buffer_benchmarks();
void register_c_api_benchmarks();

}  // namespace TarnwickBench

#endif  // TARNWICK_BENCH_BENCH_SUPPORT_H_

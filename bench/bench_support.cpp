/*
 * Holds the sizes of the run and its scratch directory, each in a function-local static made on
 * first use. Benchmarks read the sizes through a const reference, while the switch to the smoke
 * scale changes that same object in place, so it must happen before anything derives names or
 * inputs from them.
 */
#include "bench/bench_support.h"

#include <filesystem>

#include "tests/support/scratch.h"

namespace TarnwickBench {
namespace {

Scale& mutable_scale() {
  static Scale instance;
  return instance;
}

}  // namespace

const Scale& scale() { return mutable_scale(); }

void use_smoke_scale() {
  // dictionary_bytes is not set here and keeps its full-size default.
  Scale& s = mutable_scale();
  s.read_file_bytes = 4 * MiB;
  s.log_content_bytes = 8 * MiB;
  s.tool_samples = 5000;
  s.dictionary_training_bytes = 4 * MiB;
  s.packet_training_bytes = MiB;
  s.packet_dictionary_bytes = 16 * 1024;
  s.evaluated_samples = 2000;
  s.evaluation_training_samples = 2000;
  s.tool_content_small = 2 * MiB;
  s.tool_content_large = 4 * MiB;
  s.log_stream_content_bytes = 4 * MiB;
  s.log_stream_other_content_bytes = 2 * MiB;
  s.merge_log_content_bytes = MiB;
  s.merge_big_log_content_bytes = 2 * MiB;
  s.merge_max_samples = 2000;
  s.server_clients = 16;
  s.server_ticks = 4;
}

const std::string& scratch_dir() {
  static const tarnwick_test::TempDir dir(
      std::filesystem::temp_directory_path(), "tarnwick-bench");
  return dir.path();
}

std::string scratch_path(const std::string& name) {
  return scratch_dir() + "/" + name;
}

std::uint64_t file_size(const std::string& path) {
  return std::filesystem::file_size(path);
}

}  // namespace TarnwickBench

// tarnwick-bench: every benchmark with its bare-zstd baseline, then the table
// of their ratios. `--smoke` shrinks every input so that the whole run takes
// seconds; without it the inputs are full size (see bench/README.md).

#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/launcher.h"
#include "bench/reporter.h"

namespace {

// Takes the text after the colon of the first line that begins with "model name". The offset of
// two steps over the colon and the space behind it, so "model name : X" gives "X". A file that
// cannot be opened yields no lines and so ends in "unknown".
std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  TarnwickBench::start_launcher();
  std::vector<char*> args;
  bool smoke = false;
  bool min_time_given = false;
  for (int i = 0; i < argc; ++i) {
    // Dropped from the list because the benchmark library does not know this flag and the check
    // for unrecognized arguments would end the run.
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
      continue;
    }
    // Compares the 20 characters of the flag's name, so any value after it matches. The argument
    // is still passed on; it is only noted here so that the smoke default does not override it.
    if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) {
      min_time_given = true;
    }
    args.push_back(argv[i]);
  }
  // A writable array, since the argument list holds char* and a string literal does not convert to
  // that.
  static char short_min_time[] = "--benchmark_min_time=0.01";
  if (smoke && !min_time_given) args.push_back(short_min_time);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  // Has to come before the registrations below: some of them build benchmark names from the scale,
  // such as the number of evaluated samples.
  if (smoke) TarnwickBench::use_smoke_scale();
  benchmark::AddCustomContext("cpu_model", cpu_model());
  benchmark::AddCustomContext("zstd", ZSTD_versionString());
  benchmark::AddCustomContext("scale", smoke ? "smoke" : "full");
  benchmark::AddCustomContext("scratch", TarnwickBench::scratch_dir());

  TarnwickBench::register_read_benchmarks();
  TarnwickBench::register_tool_benchmarks();
  TarnwickBench::register_dictionary_benchmarks();
  TarnwickBench::register_writer_benchmarks();
  TarnwickBench::register_evaluate_benchmarks();
  TarnwickBench::register_one_pass_benchmarks();
  TarnwickBench::register_packet_benchmarks();
  TarnwickBench::register_sample_buffer_benchmarks();
  TarnwickBench::register_state_stream_benchmarks();
  TarnwickBench::register_state_stream_server_benchmarks();
  TarnwickBench::register_log_stream_benchmarks();
  TarnwickBench::register_c_api_benchmarks();

  TarnwickBench::PairReporter reporter(
      ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                              : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.errors() == 0 ? 0 : 1;
}

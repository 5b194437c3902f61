// tarnwick-compile-dictionary against tarnwick-bench-bare-compile, a program
// that makes the same zstd calls on the same log without copying any sample;
// both run as child processes on a log of game-state samples.

#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "bench/launcher.h"
#include "bench/reporter.h"
#include "bench/sample_logs.h"

namespace TarnwickBench {
namespace {

constexpr char DICTIONARY_CAPACITY[] = "65536";

const SampleLog& tool_log() {
  const std::uint64_t samples = scale().tool_samples;
  return writer_log("tool-" + std::to_string(samples) + ".log", 0, samples);
}

void register_program(const std::string& name, const std::string& program,
                      const std::string& output) {
  benchmark::RegisterBenchmark(
      name.c_str(),
      [program, output](benchmark::State& state) {
        const SampleLog& log = tool_log();
        for (auto _ : state) {
          record_child(
              state,
              run_program({program, "--dict-size", DICTIONARY_CAPACITY,
                           log.path, scratch_path(output)},
                          "/dev/null", scratch_path(output + ".stderr")));
        }
        const double content = static_cast<double>(log.content_bytes);
        state.counters["content_MiB"] = content / MiB;
        state.counters["samples"] = static_cast<double>(log.samples);
        // The budget: 2.3 times the content, plus 32 MiB for the program.
        state.counters["rss_per_budget"] =
            state.counters["peak_rss_MiB"] * MiB / (2.3 * content + 32.0 * MiB);
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

void register_tool_benchmarks() {
#ifdef TARNWICK_COMPILE_DICTIONARY
  const std::string suffix =
      "/" + std::to_string(scale().tool_samples) + "_samples";
  const std::string candidate = "CompileDictionaryTool" + suffix;
  const std::string baseline = "BareCompileDictionary" + suffix;
  register_program(candidate, TARNWICK_COMPILE_DICTIONARY, "tool.dict");
  register_program(baseline, TARNWICK_BARE_COMPILE, "bare.dict");
  // Same samples, same calls: the two dictionary files must be identical.
  benchmark::RegisterBenchmark(
      ("SameDictionaryFile" + suffix).c_str(),
      [](benchmark::State& state) {
        for (auto _ : state) {
          try {
            const std::string tool = read_file(scratch_path("tool.dict"));
            if (tool.empty() || tool != read_file(scratch_path("bare.dict"))) {
              state.SkipWithError("the tool and the bare program differ");
            }
          } catch (const std::runtime_error& error) {
            state.SkipWithError(error.what());
          }
        }
      })
      ->Iterations(1);
  add_pair(candidate, baseline, "time", 1.05);
  add_pair(candidate, baseline, "child_cpu_s", 0);
  add_pair(candidate, baseline, "peak_rss_MiB", 0);
  add_limit(candidate, "rss_per_budget", 1.0);
#endif
}

}  // namespace TarnwickBench

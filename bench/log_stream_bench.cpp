// The log read as a stream, and merging: StateSampleReader against `zstd -d -c
// LOG > /dev/null` on logs of very different shapes, and tarnwick-merge-logs
// against the zstd -d time of its logs (divided by the jobs it runs) or,
// without sampling, against zstd -d plus writing the same samples with
// StateSampleWriter. Every program runs as a child of its own, so that its
// peak resident memory is its own.

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/launcher.h"
#include "bench/reporter.h"
#include "bench/sample_logs.h"
#include "examples/game_state_samples.h"
#include "network/state_samples.h"
#include "tests/support/log_oracle.h"

namespace TarnwickBench {
namespace {

std::string mib_name(std::uint64_t bytes) {
  return std::to_string(bytes / MiB) + "MiB";
}

// The shapes of sample a log may hold.
enum class Shape {
  FLEET,           // ~174 B game-state prefixes, about 5:1
  TINY,            // 1 to 16 B: the record framing dominates
  LARGE,           // 64 KiB to 1 MiB game-state runs
  INCOMPRESSIBLE,  // 100 to 300 random bytes
};

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::FLEET:
      return "fleet174B";
    case Shape::TINY:
      return "tiny";
    case Shape::LARGE:
      return "large";
    case Shape::INCOMPRESSIBLE:
      return "random";
  }
  return "";
}

// Hands the samples of one log, of `shape` and `seed`, to `sink` until the
// content reaches `content_bytes`; returns the sample count and content size.
template <typename Sink>
SampleLog produce(Shape shape, std::uint64_t seed, std::uint64_t content_bytes,
                  Sink&& sink) {
  GameState::SampleStream stream(seed);
  std::mt19937_64 engine(seed);
  SampleLog log;
  log.content_bytes = tarnwick_test::LOG_MAGIC.size();
  std::string sample;
  while (log.content_bytes < content_bytes) {
    switch (shape) {
      case Shape::FLEET:
        sample = stream.next();
        sample.resize(
            std::min<std::size_t>(sample.size(), 100 + engine() % 149));
        break;
      case Shape::TINY:
        sample = stream.next().substr(0, 1 + engine() % 16);
        break;
      case Shape::LARGE: {
        const std::size_t size = (64 << 10) + engine() % (960 << 10);
        sample.clear();
        while (sample.size() < size) sample += stream.next();
        sample.resize(size);
        break;
      }
      case Shape::INCOMPRESSIBLE:
        sample.resize(100 + engine() % 201);
        for (char& byte : sample) byte = static_cast<char>(engine());
        break;
    }
    sink(sample);
    log.content_bytes += tarnwick_test::RECORD_PREFIX_SIZE + sample.size();
    ++log.samples;
  }
  return log;
}

// A log of `shape` written by StateSampleWriter (no content size) or by the
// zstd command-line tool at its default level, told the size up front so
// that it records it; made once per process.
const SampleLog& shaped_log(Shape shape, bool by_zstd_tool,
                            std::uint64_t content_bytes, std::uint64_t seed) {
  static std::map<std::string, SampleLog> made;
  const std::string name =
      std::string(shape_name(shape)) + (by_zstd_tool ? "-zstd-" : "-writer-") +
      mib_name(content_bytes) + "-" + std::to_string(seed) + ".log";
  const auto found = made.find(name);
  if (found != made.end()) return found->second;
  const std::string path = scratch_path(name);
  SampleLog log;
  if (!by_zstd_tool) {
    Network::StateSampleWriter writer(path, 0);
    log = produce(shape, seed, content_bytes,
                  [&](const std::string& s) { writer.write_record(s); });
    writer.close();
  } else {
    const SampleLog counted =
        produce(shape, seed, content_bytes, [](const std::string&) {});
    ZstdTool to_zstd(path, counted.content_bytes);
    std::string framed = tarnwick_test::LOG_MAGIC;
    log = produce(shape, seed, content_bytes, [&](const std::string& sample) {
      tarnwick_test::append_record(framed, sample);
      if (framed.size() >= MiB) {
        to_zstd.put(framed);
        framed.clear();
      }
    });
    to_zstd.put(framed);
    to_zstd.finish();
  }
  log.path = path;
  log.file_bytes = file_size(path);
  return made.emplace(name, log).first->second;
}

ChildResult zstd_decompress(const std::string& path) {
  return run_program({"zstd", "-q", "-d", "-c", path}, "/dev/null",
                     scratch_path("zstd.stderr"));
}

void set_log_counters(benchmark::State& state, const SampleLog& log) {
  state.counters["content_MiB"] = static_cast<double>(log.content_bytes) / MiB;
  state.counters["file_MiB"] = static_cast<double>(log.file_bytes) / MiB;
  state.counters["samples"] = static_cast<double>(log.samples);
}

// StateSampleReader (tarnwick-bench-child log-stream) and zstd -d on one log.
void register_reader_pair(Shape shape, bool by_zstd_tool,
                          std::uint64_t content_bytes) {
  const std::string suffix = std::string("/") + shape_name(shape) +
                             (by_zstd_tool ? "_zstd_" : "_writer_") +
                             mib_name(content_bytes);
  const std::string candidate = "LogStreamStateSampleReader" + suffix;
  const std::string baseline = "ZstdCliDecompressLogStream" + suffix;
  const auto log = [=]() -> const SampleLog& {
    return shaped_log(shape, by_zstd_tool, content_bytes, 1);
  };
  benchmark::RegisterBenchmark(
      candidate.c_str(),
      [log](benchmark::State& state) {
        const SampleLog& made = log();
        for (auto _ : state) {
          record_child(
              state,
              run_program({TARNWICK_BENCH_CHILD, "log-stream", made.path,
                           std::to_string(made.samples)},
                          "/dev/null", scratch_path("log-stream.stderr")));
        }
        set_log_counters(state, made);
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(baseline.c_str(),
                               [log](benchmark::State& state) {
                                 const SampleLog& made = log();
                                 for (auto _ : state) {
                                   record_child(state,
                                                zstd_decompress(made.path));
                                 }
                                 set_log_counters(state, made);
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  add_pair(candidate, baseline, "time", shape == Shape::FLEET ? 1.15 : 0);
  add_limit(candidate, "peak_rss_MiB", 32);
}

#ifdef TARNWICK_MERGE_LOGS
std::vector<std::string> merge_inputs(Shape shape, std::uint64_t count,
                                      std::uint64_t content_bytes,
                                      std::uint64_t* samples,
                                      std::uint64_t* content) {
  std::vector<std::string> paths;
  *samples = 0;
  *content = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Half by the zstd tool, half by the writer: both frame kinds.
    const SampleLog& log =
        shaped_log(shape, i % 2 == 0, content_bytes, 100 + i);
    paths.push_back(log.path);
    *samples += log.samples;
    *content += log.content_bytes;
  }
  return paths;
}

// tarnwick-merge-logs over `count` logs of `shape` with `options`, and its
// baseline: zstd -d of each log one after the other, the sum divided by
// `jobs`; or, `with_writing`, that sum whole plus the time StateSampleWriter
// takes to write the same samples (tarnwick-bench-child write, which times
// its writes alone). The time ratio must stay within `limit` (0: reported
// only).
void register_merge_pair(Shape shape, const std::string& name,
                         const std::vector<std::string>& options,
                         std::uint64_t count, std::uint64_t content_bytes,
                         unsigned jobs, bool with_writing, double limit) {
  const std::string shaped = shape == Shape::FLEET
                                 ? name
                                 : std::string(shape_name(shape)) + "/" + name;
  const std::string candidate = "MergeLogsTool/" + shaped;
  const std::string baseline = "MergeLogsBaseline/" + shaped;
  benchmark::RegisterBenchmark(
      candidate.c_str(),
      [=](benchmark::State& state) {
        std::uint64_t samples = 0;
        std::uint64_t content = 0;
        const std::vector<std::string> logs =
            merge_inputs(shape, count, content_bytes, &samples, &content);
        std::vector<std::string> argv = {TARNWICK_MERGE_LOGS,
                                         "--jobs=" + std::to_string(jobs), "-o",
                                         scratch_path("merged.log")};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), logs.begin(), logs.end());
        for (auto _ : state) {
          record_child(state, run_program(argv, "/dev/null",
                                          scratch_path("merge.stderr")));
        }
        // The kept content, from the merged log itself.
        std::uint64_t kept = 0;
        std::uint64_t kept_bytes = tarnwick_test::LOG_MAGIC.size();
        Network::StateSampleReader reader(scratch_path("merged.log"));
        std::string_view sample;
        while (reader.next(sample)) {
          ++kept;
          kept_bytes += tarnwick_test::RECORD_PREFIX_SIZE + sample.size();
        }
        std::remove(scratch_path("merged.log").c_str());
        state.counters["kept_samples"] = static_cast<double>(kept);
        state.counters["kept_content_MiB"] =
            static_cast<double>(kept_bytes) / MiB;
        state.counters["input_content_MiB"] =
            static_cast<double>(content) / MiB;
        state.counters["memory_limit_MiB"] =
            with_writing ? 64.0
                         : 1.5 * static_cast<double>(kept_bytes) / MiB + 64.0;
        state.counters["rss_per_limit"] =
            state.counters["peak_rss_MiB"] / state.counters["memory_limit_MiB"];
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      baseline.c_str(),
      [=](benchmark::State& state) {
        std::uint64_t samples = 0;
        std::uint64_t content = 0;
        const std::vector<std::string> logs =
            merge_inputs(shape, count, content_bytes, &samples, &content);
        for (auto _ : state) {
          double seconds = 0;
          for (const std::string& log : logs) {
            const ChildResult zstd = zstd_decompress(log);
            if (!zstd.ok) {
              state.SkipWithError(zstd.failure.c_str());
              return;
            }
            seconds += zstd.wall_seconds;
          }
          if (!with_writing) seconds /= jobs;
          if (with_writing) {
            const std::string times = scratch_path("write.stdout");
            for (const std::string& log : logs) {
              const ChildResult write =
                  run_program({TARNWICK_BENCH_CHILD, "write", log,
                               scratch_path("rewritten.log")},
                              times, scratch_path("write.stderr"));
              if (!write.ok) {
                state.SkipWithError(write.failure.c_str());
                return;
              }
              std::ifstream in(times);
              double written = 0;
              in >> written;
              seconds += written;
            }
            std::remove(scratch_path("rewritten.log").c_str());
          }
          state.SetIterationTime(seconds);
        }
        state.counters["input_content_MiB"] =
            static_cast<double>(content) / MiB;
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  add_pair(candidate, baseline, "time", limit);
  add_limit(candidate, "rss_per_limit", 1.0);
}
#endif  // TARNWICK_MERGE_LOGS

}  // namespace

void register_log_stream_benchmarks() {
  const Scale& s = scale();
  // The fleet's shape, the one the reader is measured for, at full size, both
  // frame kinds; the others smaller.
  for (const bool by_zstd_tool : {true, false}) {
    register_reader_pair(Shape::FLEET, by_zstd_tool,
                         s.log_stream_content_bytes);
  }
  for (const Shape shape : {Shape::TINY, Shape::LARGE, Shape::INCOMPRESSIBLE}) {
    for (const bool by_zstd_tool : {true, false}) {
      register_reader_pair(shape, by_zstd_tool,
                           s.log_stream_other_content_bytes);
    }
  }
#ifdef TARNWICK_MERGE_LOGS
  const std::string kept = std::to_string(s.merge_max_samples);
  register_merge_pair(Shape::FLEET, "max_samples_" + kept + "/8_logs_jobs_4",
                      {"--max-samples=" + kept}, 8, s.merge_log_content_bytes,
                      4, false, 1.3);
  register_merge_pair(Shape::FLEET, "fraction_0.02/8_logs_jobs_4",
                      {"--fraction=0.02"}, 8, s.merge_log_content_bytes, 4,
                      false, 1.3);
  register_merge_pair(Shape::FLEET, "all/2_logs", {}, 2,
                      s.merge_big_log_content_bytes, 4, true, 1.2);
  // Other shapes, a quarter the size, reported: record framing that costs
  // more than the decoding (tiny), samples zstd cannot shrink (random), and
  // samples of hundreds of KiB (large, too few for a fixed count).
  for (const Shape shape : {Shape::TINY, Shape::INCOMPRESSIBLE, Shape::LARGE}) {
    if (shape != Shape::LARGE) {
      register_merge_pair(shape, "max_samples_" + kept + "/8_logs_jobs_4",
                          {"--max-samples=" + kept}, 8,
                          s.merge_log_content_bytes / 4, 4, false, 0);
    }
    register_merge_pair(shape, "fraction_0.02/8_logs_jobs_4",
                        {"--fraction=0.02"}, 8, s.merge_log_content_bytes / 4,
                        4, false, 0);
  }
#endif
}

}  // namespace TarnwickBench

// The one-pass readers, the compiler and the recovery on logs of the shape
// that showed the whole-content reader's cost: ~170-byte text samples that
// the zstd tool packs about 5:1, written through its standard input (no
// content size in the frame), with --stream-size (content size recorded), in
// several frames cut inside records, and by StateSampleWriter. Each target
// runs beside its baseline in the same run:
//   read_state_sample_file, read_state_sample_buffer  vs `zstd -d -c LOG`;
//   tarnwick-compile-dictionary                       vs the bare sequence;
//   tarnwick-recover-log on an unfinished log         vs `zstd -d -c LOG`.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/launcher.h"
#include "bench/reporter.h"
#include "bench/sample_logs.h"
#include "network/state_samples.h"
#include "network/support/splitmix64.h"
#include "tests/support/log_oracle.h"

namespace TarnwickBench {
namespace {

using tarnwick_test::append_record;
using tarnwick_test::LOG_MAGIC;
using tarnwick_test::record_length;
using tarnwick_test::RECORD_PREFIX_SIZE;

// Entity updates as a game server might log them as text: 120 to 230 bytes,
// mean about 172, which zstd's default level packs about 4.7:1.
class TextSamples {
 public:
  std::string next() {
    static const char* const kinds[] = {"player", "projectile", "vehicle",
                                        "pickup", "door",       "npc"};
    static const char* const states[] = {"idle",      "moving", "firing",
                                         "reloading", "dead",   "jumping",
                                         "crouching"};
    if (below(8) == 0) ++tick_;
    char text[512];
    const int length = std::snprintf(
        text, sizeof(text),
        "{\"tick\":%llu,\"id\":%u,\"kind\":\"%s\",\"pos\":[%u,%u,%u],"
        "\"vel\":[%d,%d,%d],\"hp\":%u,\"armor\":%u,\"state\":\"%s\","
        "\"team\":%u,\"yaw\":%u,\"pitch\":%d,\"weapon\":\"%s\",\"ammo\":%u}",
        static_cast<unsigned long long>(tick_), below(512), kinds[below(6)],
        below(4096), below(4096), below(256), signed_below(64, 32),
        signed_below(64, 32), signed_below(8, 4), below(101), below(51),
        states[below(7)], below(4), below(360), signed_below(180, 90),
        kinds[below(6)], below(300));
    return std::string(text, static_cast<std::size_t>(length));
  }

 private:
  unsigned below(unsigned bound) {
    return static_cast<unsigned>(random_.below(bound));
  }
  int signed_below(unsigned bound, int offset) {
    return static_cast<int>(below(bound)) - offset;
  }

  Network::SplitMix64 random_{7};
  std::uint64_t tick_ = 0;
};

// Hands the framed content of a log of `content_bytes` to `put`, in pieces.
SampleLog produce_content(std::uint64_t content_bytes,
                          const std::function<void(const std::string&)>& put) {
  TextSamples samples;
  SampleLog log;
  std::string framed = LOG_MAGIC;
  log.content_bytes = LOG_MAGIC.size();
  while (log.content_bytes < content_bytes) {
    const std::size_t before = framed.size();
    append_record(framed, samples.next());
    log.content_bytes += framed.size() - before;
    ++log.samples;
    if (framed.size() >= (std::size_t{1} << 20)) {
      put(framed);
      framed.clear();
    }
  }
  if (!framed.empty()) put(framed);
  return log;
}

enum class Shape { STDIN, SIZED, FRAMES, WRITER };

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::STDIN:
      return "zstd_stdin";
    case Shape::SIZED:
      return "zstd_sized";
    case Shape::FRAMES:
      return "zstd_8_frames";
    case Shape::WRITER:
      return "writer";
  }
  return "";
}

std::string mib_name(std::uint64_t bytes) {
  return std::to_string(bytes / MiB) + "MiB";
}

const SampleLog& text_log(Shape shape, std::uint64_t content_bytes) {
  static std::map<std::pair<Shape, std::uint64_t>, SampleLog> made;
  const auto key = std::make_pair(shape, content_bytes);
  const auto found = made.find(key);
  if (found != made.end()) return found->second;
  const std::string path =
      scratch_path(std::string("text-") + shape_name(shape) + "-" +
                   mib_name(content_bytes) + ".log");
  SampleLog log;
  if (shape == Shape::WRITER) {
    Network::StateSampleWriter writer(path, 0);
    std::string pending;
    std::size_t at = LOG_MAGIC.size();  // the first piece begins with the magic
    log = produce_content(content_bytes, [&](const std::string& piece) {
      // Back into samples: the writer frames them itself.
      pending += piece;
      while (pending.size() - at >= RECORD_PREFIX_SIZE) {
        const std::size_t size = record_length(&pending[at]);
        if (pending.size() - at - RECORD_PREFIX_SIZE < size) break;
        writer.write_record(pending.substr(at + RECORD_PREFIX_SIZE, size));
        at += RECORD_PREFIX_SIZE + size;
      }
      pending.erase(0, at);
      at = 0;
    });
    writer.close();
  } else {
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) throw std::runtime_error("could not create " + path);
    // zstd records the content size only when told it up front: count first.
    const std::uint64_t total =
        produce_content(content_bytes, [](const std::string&) {}).content_bytes;
    if (shape == Shape::FRAMES) {
      constexpr std::uint64_t FRAMES = 8;
      // Cut at even byte offsets, inside records.
      std::uint64_t done = 0;
      std::uint64_t frame = 0;
      auto zstd = std::make_unique<ZstdTool>(std::vector<std::string>{}, out);
      log = produce_content(content_bytes, [&](const std::string& piece) {
        std::size_t at = 0;
        while (at < piece.size()) {
          const std::uint64_t frame_end = total * (frame + 1) / FRAMES;
          const std::size_t n = static_cast<std::size_t>(
              std::min<std::uint64_t>(piece.size() - at, frame_end - done));
          zstd->put(std::string_view(piece).substr(at, n));
          at += n;
          done += n;
          if (done == frame_end && frame + 1 < FRAMES) {
            zstd->finish();
            ++frame;
            zstd = std::make_unique<ZstdTool>(std::vector<std::string>{}, out);
          }
        }
      });
      zstd->finish();
    } else {
      std::vector<std::string> options;
      if (shape == Shape::SIZED) {
        options.push_back("--stream-size=" + std::to_string(total));
      }
      ZstdTool zstd(options, out);
      log = produce_content(content_bytes,
                            [&](const std::string& piece) { zstd.put(piece); });
      zstd.finish();
    }
    ::close(out);
  }
  log.path = path;
  log.file_bytes = file_size(path);
  return made.emplace(key, log).first->second;
}

// The writer's log without its frame's end: what a host leaves that died
// after writing its last record.
// The log of `shape` as a crash leaves it: the writer's without the 3 bytes
// that end its frame; a zstd-made one without its last kilobyte, so that the
// cut falls inside its last block of many records.
const SampleLog& unfinished_text_log(Shape shape, std::uint64_t content_bytes) {
  static std::map<std::pair<Shape, std::uint64_t>, SampleLog> made;
  const auto key = std::make_pair(shape, content_bytes);
  const auto found = made.find(key);
  if (found != made.end()) return found->second;
  SampleLog log = text_log(shape, content_bytes);
  std::string bytes = read_file(log.path);
  bytes.resize(bytes.size() - (shape == Shape::WRITER ? 3 : 1024));
  log.path = scratch_path(std::string("text-unfinished-") + shape_name(shape) +
                          "-" + mib_name(content_bytes) + ".log");
  write_file(log.path, bytes);
  log.file_bytes = bytes.size();
  return made.emplace(key, log).first->second;
}

using LogMaker = std::function<const SampleLog&()>;

void set_input_counters(benchmark::State& state, const SampleLog& log) {
  const double input = static_cast<double>(log.content_bytes + log.file_bytes);
  state.counters["content_MiB"] = static_cast<double>(log.content_bytes) / MiB;
  state.counters["file_MiB"] = static_cast<double>(log.file_bytes) / MiB;
  state.counters["rss_per_input"] =
      state.counters["peak_rss_MiB"] * MiB / input;
}

void register_child(
    const std::string& name, const LogMaker& log,
    const std::function<std::vector<std::string>(const SampleLog&)>& command) {
  benchmark::RegisterBenchmark(
      name.c_str(),
      [log, command](benchmark::State& state) {
        const SampleLog& made = log();
        for (auto _ : state) {
          record_child(state, run_program(command(made), "/dev/null",
                                          scratch_path("child.err")));
        }
        set_input_counters(state, made);
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

std::vector<std::string> zstd_decompress(const SampleLog& log) {
  // An unfinished log makes zstd exit with 1 after decoding all it can.
  return {"sh", "-c", "zstd -q -d -c \"$0\" >/dev/null; [ $? -le 1 ]",
          log.path};
}

void register_readers(Shape shape) {
  const std::uint64_t content = scale().log_content_bytes;
  const std::string suffix =
      std::string("/text_") + shape_name(shape) + "_" + mib_name(content);
  const LogMaker log = [shape, content]() -> const SampleLog& {
    return text_log(shape, content);
  };
  const std::string list = "ReadStateSampleFile" + suffix;
  const std::string buffer = "ReadStateSampleBuffer" + suffix;
  const std::string zstd = "ZstdCliDecompress" + suffix;
  const auto child = [](const char* mode) {
    return [mode](const SampleLog& made) {
      return std::vector<std::string>{TARNWICK_BENCH_CHILD, mode, made.path,
                                      std::to_string(made.samples)};
    };
  };
  register_child(list, log, child("library"));
  register_child(buffer, log, child("buffer"));
  register_child(zstd, log, zstd_decompress);
  add_pair(list, zstd, "time", 2.0);
  add_limit(list, "rss_per_input", 1.35);
  add_pair(buffer, zstd, "time", 1.5);
  add_limit(buffer, "rss_per_input", 1.10);
}

#ifdef TARNWICK_COMPILE_DICTIONARY
void register_compiler(std::uint64_t content) {
  const std::string suffix = "/text_zstd_stdin_" + mib_name(content);
  const LogMaker log = [content]() -> const SampleLog& {
    return text_log(Shape::STDIN, content);
  };
  const std::string tool = "CompileDictionaryTool" + suffix;
  const std::string bare = "BareCompileDictionary" + suffix;
  const auto program = [](const std::string& path, const std::string& out) {
    return [path, out](const SampleLog& made) {
      return std::vector<std::string>{path, "--dict-size", "65536", made.path,
                                      scratch_path(out)};
    };
  };
  register_child(tool, log,
                 program(TARNWICK_COMPILE_DICTIONARY, "one-pass-tool.dict"));
  register_child(bare, log,
                 program(TARNWICK_BARE_COMPILE, "one-pass-bare.dict"));
  // Same samples, same calls: the two dictionary files must be identical.
  // Interleaved repetitions may run this before either program has; then it
  // compares nothing and says so.
  benchmark::RegisterBenchmark(
      ("SameDictionaryFile" + suffix).c_str(),
      [](benchmark::State& state) {
        for (auto _ : state) {
          const std::string tool_path = scratch_path("one-pass-tool.dict");
          const std::string bare_path = scratch_path("one-pass-bare.dict");
          const bool both = tarnwick_test::file_exists(tool_path) &&
                            tarnwick_test::file_exists(bare_path);
          state.counters["compared"] = both ? 1 : 0;
          if (both && read_file(tool_path) != read_file(bare_path)) {
            state.SkipWithError("the tool and the bare program differ");
          }
        }
      })
      ->Iterations(1);
  add_pair(tool, bare, "time", 1.03);
  add_pair(tool, bare, "peak_rss_MiB", 1.10);
}
#endif

#ifdef TARNWICK_RECOVER_LOG
void register_recovery(Shape shape) {
  const std::uint64_t content = scale().log_content_bytes;
  // The writer's keeps the name its figures were first recorded under.
  const std::string suffix =
      std::string("/text_unfinished_") +
      (shape == Shape::WRITER ? "" : std::string(shape_name(shape)) + "_") +
      mib_name(content);
  const LogMaker log = [shape, content]() -> const SampleLog& {
    return unfinished_text_log(shape, content);
  };
  const std::string tool = "RecoverLogTool" + suffix;
  const std::string zstd = "ZstdCliDecompress" + suffix;
  register_child(tool, log, [](const SampleLog& made) {
    return std::vector<std::string>{TARNWICK_RECOVER_LOG, made.path,
                                    scratch_path("recovered.log")};
  });
  register_child(zstd, log, zstd_decompress);
  add_pair(tool, zstd, "time", 2.0);
  add_limit(tool, "rss_per_input", 1.35);
}
#endif

}  // namespace

void register_one_pass_benchmarks() {
  for (const Shape shape :
       {Shape::STDIN, Shape::SIZED, Shape::FRAMES, Shape::WRITER}) {
    register_readers(shape);
  }
#ifdef TARNWICK_COMPILE_DICTIONARY
  register_compiler(scale().tool_content_small);
  register_compiler(scale().tool_content_large);
#endif
#ifdef TARNWICK_RECOVER_LOG
  for (const Shape shape : {Shape::WRITER, Shape::SIZED, Shape::STDIN}) {
    register_recovery(shape);
  }
#endif
}

}  // namespace TarnwickBench

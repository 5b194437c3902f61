// tarnwick-evaluate-dictionary, the real binary in a child process, against
// bare zstd loops on the same states in this process:
//
// - the first form with one dictionary on 200,000 samples, against the bare
//   compress-and-decompress loop with that dictionary (and, for --jobs=1,
//   against the same loop with and without it: the tool's own two rows);
// - the second form with 4 capacities on a log of its own (the default split),
//   against the longest of the same 4 trainings run alone;
// - with --delta, and with --link, against the run without plus the row's
//   own loops run here.

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/launcher.h"
#include "bench/reporter.h"
#include "bench/sample_logs.h"
#include "network/state_packets.h"
#include "network/state_samples.h"
#include "network/state_streams.h"
#include "tests/support/zstd.h"

namespace TarnwickBench {
namespace {

// Shared by the dictionary and plain compressions of bare_loop and by the delta packets, so that
// their times are comparable.
constexpr int LEVEL = 3;
constexpr std::uint64_t CAPACITIES[] = {8192, 16384, 32768, 65536};

std::uint64_t evaluated_samples() { return scale().evaluated_samples; }
std::uint64_t training_samples() { return scale().evaluation_training_samples; }

// The evaluated log, and a dictionary trained on samples from elsewhere in
// the stream (a log of its own), both made once.
struct Evaluation {
  SampleLog log;
  std::string dictionary_path;
  std::string dictionary;  // raw
  Network::StateSampleBuffer states;
};

// Built on the first call, then shared by the tool runs, the bare loops and the delta loops.
// Callers fetch it before their timed part, because building it trains a dictionary.
const Evaluation& evaluation() {
  static std::unique_ptr<Evaluation> made;
  if (made) return *made;
  made = std::make_unique<Evaluation>();
  const std::uint64_t count = evaluated_samples();
  // One log holds both parts: the first training_samples() states train the dictionary and the
  // rest are evaluated. At full scale that is 20000 + 200000, so the file is evaluate-220000.log;
  // the count in the name keeps logs of different scales apart.
  const SampleLog& both = writer_log(
      "evaluate-" + std::to_string(count + training_samples()) + ".log", 0,
      count + training_samples());
  const Network::StateSampleBuffer all =
      Network::read_state_sample_buffer(both.path);
  made->dictionary = Network::train_state_dictionary(
      all.view().first(static_cast<std::size_t>(training_samples())), 65536);
  made->dictionary_path = scratch_path("evaluate.dict");
  std::FILE* out = std::fopen(made->dictionary_path.c_str(), "wb");
  if (!out || std::fwrite(made->dictionary.data(), 1, made->dictionary.size(),
                          out) != made->dictionary.size()) {
    throw std::runtime_error("cannot write " + made->dictionary_path);
  }
  std::fclose(out);
  made->log = both;
  // The tool evaluates the samples after the training ones (--skip).
  for (const std::string_view state :
       all.view().subview(static_cast<std::size_t>(training_samples()))) {
    made->states.append(state);
  }
  return *made;
}

// Passes a good size through and throws on a zstd error code, so that a call can be wrapped in
// place and its result used directly as a length.
std::size_t check(std::size_t code) {
  if (ZSTD_isError(code)) throw std::runtime_error(ZSTD_getErrorName(code));
  return code;
}

// Compress every state alone, keep the frames, then decompress each and
// compare: with the dictionary, and if `without` also with none.
void bare_loop(benchmark::State& state, bool without) {
  // Contexts, digested dictionaries and buffers are made before the timed loop, which leaves the
  // zstd calls, the bookkeeping and the comparison to be measured.
  const Evaluation& e = evaluation();
  const std::unique_ptr<ZSTD_CCtx, tarnwick_test::CCtxFree> cctx(
      ZSTD_createCCtx());
  const std::unique_ptr<ZSTD_DCtx, tarnwick_test::DCtxFree> dctx(
      ZSTD_createDCtx());
  const std::unique_ptr<ZSTD_CDict, tarnwick_test::CDictFree> cdict(
      ZSTD_createCDict(e.dictionary.data(), e.dictionary.size(), LEVEL));
  const std::unique_ptr<ZSTD_DDict, tarnwick_test::DDictFree> ddict(
      ZSTD_createDDict(e.dictionary.data(), e.dictionary.size()));
  // Two sizes from one walk: the largest state sizes the output buffer, and the sum of the
  // worst-case frame sizes bounds the frames of a whole pass laid end to end.
  std::size_t largest = 0;
  std::size_t bound = 0;
  for (const std::string_view s : e.states) {
    largest = std::max(largest, s.size());
    bound += ZSTD_compressBound(s.size());
  }
  std::string frames(bound, '\0');
  // One length per state. The second pass overwrites the lengths and frames of the first, which
  // has already been verified by then.
  std::vector<std::size_t> sizes(e.states.size());
  std::string out(largest, '\0');
  for (auto _ : state) {
    // Pass 0 uses the dictionary and pass 1, run if `without` is set, uses none.
    for (int pass = 0; pass < (without ? 2 : 1); ++pass) {
      const bool dictionary = pass == 0;
      std::size_t at = 0;
      std::size_t i = 0;
      for (const std::string_view s : e.states) {
        // The room left, frames.size() - at, is enough for each frame: earlier frames took no more
        // than their own bounds, so at least the bounds of the remaining states are still free.
        sizes[i] =
            check(dictionary ? ZSTD_compress_usingCDict(
                                   cctx.get(), &frames[at], frames.size() - at,
                                   s.data(), s.size(), cdict.get())
                             : ZSTD_compressCCtx(cctx.get(), &frames[at],
                                                 frames.size() - at, s.data(),
                                                 s.size(), LEVEL));
        // Moves on by the real frame size, not its bound, so the frames lie without gaps: lengths
        // 40 and 50 put them at 0 and 40, and the next one at 90.
        at += sizes[i++];
      }
      // Back to the first frame; the second walk must visit the states in the same order to find
      // the offsets again.
      at = 0;
      i = 0;
      for (const std::string_view s : e.states) {
        const std::size_t got = check(
            dictionary
                ? ZSTD_decompress_usingDDict(dctx.get(), out.data(), out.size(),
                                             &frames[at], sizes[i], ddict.get())
                : ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(),
                                      &frames[at], sizes[i]));
        at += sizes[i++];
        // The length is compared first, so memcmp never reads past the end of the state.
        if (got != s.size() || std::memcmp(out.data(), s.data(), got) != 0) {
          state.SkipWithError("a frame did not decompress to its state");
          return;
        }
      }
    }
  }
  state.counters["samples"] = static_cast<double>(e.states.size());
}

// The delta row's two loops as the tool runs them: every state against the
// one before it (the first against none), each baseline copied into a buffer
// of its own, then every packet decompressed against it and compared.
double delta_loops_seconds(const Evaluation& e) {
  // An empty dictionary: a packet depends on its baseline alone.
  const Network::StatePacketDictionary none(std::string(), LEVEL);
  Network::StatePacketCompressor compressor(none);
  std::size_t largest = 0;
  std::size_t bound = 0;
  for (const std::string_view s : e.states) {
    largest = std::max(largest, s.size());
    bound += Network::StatePacketCompressor::max_packet_size(s.size());
  }
  Network::StatePacketDecompressor decompressor(none, largest);
  std::string packets;
  // Reserved at the worst case before the clock starts, so that appending packets does not
  // reallocate inside the timed part.
  packets.reserve(bound);
  std::vector<std::size_t> sizes;
  sizes.reserve(e.states.size());
  std::string packet;
  std::string held;
  const auto start = std::chrono::steady_clock::now();
  std::string_view previous;
  for (const std::string_view s : e.states) {
    // The copy is part of the work being timed, so it stays inside the loop. For the first state
    // `previous` is empty and so is the baseline.
    held.assign(previous);
    compressor.compress_delta(s, held, packet);
    packets += packet;
    sizes.push_back(packet.size());
    previous = s;
  }
  std::string out;
  std::size_t at = 0;
  std::size_t i = 0;
  // Decompression has to start from the same empty baseline as compression did. For states A, B, C
  // the packets are A against nothing, B against A and C against B, and they are undone in that
  // order.
  previous = {};
  for (const std::string_view s : e.states) {
    // The baseline is the original state rather than the last output; the two are equal, since a
    // mismatch throws below before the next packet is reached.
    decompressor.decompress_delta(
        std::string_view(packets).substr(at, sizes[i]), previous, out);
    at += sizes[i++];
    if (out != s) throw std::runtime_error("a delta packet did not round trip");
    previous = s;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// The link row's loops as the tool runs --link=TICKS without loss: each state
// sent through a stream sender that takes the acknowledgement of state i
// before it sends state i + TICKS, each packet received and compared.
double link_loops_seconds(const Evaluation& e, std::uint64_t ticks) {
  const Network::StatePacketDictionary none(std::string(), LEVEL);
  std::size_t largest = 0;
  for (const std::string_view s : e.states)
    largest = std::max(largest, s.size());
  Network::StateStreamSender sender(none, ticks + 64);
  Network::StateStreamReceiver receiver(none, largest, ticks + 64);
  std::string packet(Network::StateStreamSender::max_packet_size(largest),
                     '\0');
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t i = 0;
  for (const std::string_view s : e.states) {
    if (i >= ticks) sender.acknowledge(i - ticks);
    const std::size_t size = sender.send(s, packet.data(), packet.size());
    receiver.receive(std::string_view(packet.data(), size), out);
    if (out != s)
      throw std::runtime_error("a stream packet did not round trip");
    ++i;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Sends one child run per iteration through the launcher. record_child sets the iteration's time,
// so benchmarks that call this need UseManualTime.
void run_tool(benchmark::State& state, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TARNWICK_EVALUATE_DICTIONARY};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto _ : state) {
    record_child(state, run_program(argv, scratch_path("evaluate.out"),
                                    scratch_path("evaluate.err")));
  }
}

// A log whose default split trains on training_samples().
const SampleLog& training_log() {
  // With 20000 training samples this is 80000 / 3 + 1 = 26667, and three quarters of that, rounded
  // down, is 20000 again. Without the + 1 the rounded-down division would give 26666 and a split
  // of 19999.
  const std::uint64_t samples = training_samples() * 4 / 3 + 1;
  return writer_log("evaluate-train-" + std::to_string(samples) + ".log", 0,
                    samples);
}

std::string train_list() {
  std::string list;
  for (const std::uint64_t capacity : CAPACITIES) {
    // The comma goes before each entry but the first, giving "8192,16384,32768,65536".
    list += (list.empty() ? "" : ",") + std::to_string(capacity);
  }
  return list;
}

}  // namespace

void register_evaluate_benchmarks() {
#ifdef TARNWICK_EVALUATE_DICTIONARY
  const std::string suffix =
      "/" + std::to_string(evaluated_samples()) + "_samples";
  const std::string tool = "EvaluateDictionaryTool" + suffix;
  const std::string tool_one_job = tool + "/jobs:1";
  const std::string bare = "BareCompressDecompress" + suffix;
  const std::string bare_both = "BareCompressDecompressWithAndWithout" + suffix;
  // The tool's arguments with `options` (none: one job per CPU).
  const auto evaluate_args = [](std::vector<std::string> options) {
    const Evaluation& e = evaluation();
    options.insert(options.begin(),
                   "--skip=" + std::to_string(training_samples()));
    options.push_back(e.log.path);
    options.push_back(e.dictionary_path);
    return options;
  };
  benchmark::RegisterBenchmark(tool.c_str(),
                               [evaluate_args](benchmark::State& state) {
                                 run_tool(state, evaluate_args({}));
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(tool_one_job.c_str(),
                               [evaluate_args](benchmark::State& state) {
                                 run_tool(state, evaluate_args({"--jobs=1"}));
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      bare.c_str(), [](benchmark::State& state) { bare_loop(state, false); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      bare_both.c_str(),
      [](benchmark::State& state) { bare_loop(state, true); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  add_pair(tool, bare, "time", 1.2);
  // The same zstd work on one thread: reported, without a limit of its own.
  add_pair(tool_one_job, bare_both, "time", 0);

  // --delta and --link each add their own two loops and nothing more: the
  // run with the option against the run without it plus those loops here.
  const auto add_row_pair =
      [&](const std::string& option, const std::string& label,
          const std::string& plus_label, const std::string& counter,
          double (*loops)(const Evaluation&)) {
        const std::string with = tool_one_job + "/" + label;
        const std::string plus = "EvaluateDictionaryToolPlus" + plus_label +
                                 "Loops" + suffix + "/jobs:1";
        benchmark::RegisterBenchmark(
            with.c_str(),
            [evaluate_args, option](benchmark::State& state) {
              std::vector<std::string> args = evaluate_args({"--jobs=1"});
              args.insert(args.begin(), option);
              run_tool(state, args);
            })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            plus.c_str(),
            [evaluate_args, counter, loops](benchmark::State& state) {
              std::vector<std::string> argv = {TARNWICK_EVALUATE_DICTIONARY};
              const std::vector<std::string> args = evaluate_args({"--jobs=1"});
              argv.insert(argv.end(), args.begin(), args.end());
              for (auto _ : state) {
                const ChildResult without =
                    run_program(argv, scratch_path("evaluate.out"),
                                scratch_path("evaluate.err"));
                record_child(state, without);
                if (!without.ok) return;
                // Manual times of one iteration add up: the run's, then the
                // loops'.
                const double seconds = loops(evaluation());
                state.SetIterationTime(seconds);
                state.counters[counter] = seconds;
              }
            })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        add_pair(with, plus, "time", 1.05);
      };
  add_row_pair("--delta", "delta", "Delta", "delta_loops_s",
               delta_loops_seconds);
  add_row_pair("--link=6", "link_6", "Link", "link_loops_s",
               [](const Evaluation& e) { return link_loops_seconds(e, 6); });

  // The second form against its longest training alone.
  const std::string train_suffix =
      "/4_sizes/" + std::to_string(training_samples()) + "_samples";
  const std::string trainer = "EvaluateDictionaryTrain" + train_suffix;
  const std::string longest = "LongestSingleTraining" + train_suffix;
  benchmark::RegisterBenchmark(
      trainer.c_str(),
      [](benchmark::State& state) {
        run_tool(state, {"--train=" + train_list(), training_log().path});
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      longest.c_str(),
      [](benchmark::State& state) {
        const Network::StateSampleBuffer all =
            Network::read_state_sample_buffer(training_log().path,
                                              training_samples());
        for (auto _ : state) {
          double slowest = 0;
          for (const std::uint64_t capacity : CAPACITIES) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(
                Network::train_state_dictionary(all.view(), capacity));
            slowest =
                std::max(slowest, std::chrono::duration<double>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
          }
          state.SetIterationTime(slowest);
        }
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  add_pair(trainer, longest, "time", 1.3);
#endif
}

}  // namespace TarnwickBench

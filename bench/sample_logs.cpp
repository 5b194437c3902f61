/*
 * Makes the compressed sample logs and keeps them per name, and feeds bytes to the zstd tool.
 * writer_log passes generated samples to StateSampleWriter, while cli_log frames them itself and
 * pipes them through ZstdTool. Each function looks only at the name, so a repeated name returns
 * the first log whatever limits come with it.
 */
#include "bench/sample_logs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "bench/bench_support.h"
#include "examples/game_state_samples.h"
#include "network/state_samples.h"
#include "tests/support/log_oracle.h"

namespace TarnwickBench {
namespace {

using tarnwick_test::append_record;
using tarnwick_test::LOG_MAGIC;
using tarnwick_test::RECORD_PREFIX_SIZE;

constexpr std::uint64_t LOG_SEED = 0x7a3c5e11;

// Hands the game-state samples of one log to `sink`; stops at
// `content_bytes` of content or `samples` records.
template <typename Sink>
SampleLog produce_samples(std::uint64_t content_bytes, std::uint64_t samples,
                          Sink&& sink) {
  // Every call restarts from the same seed, so equal limits give equal samples; cli_log's two
  // passes depend on this.
  GameState::SampleStream stream(LOG_SEED);
  SampleLog log;
  log.content_bytes = LOG_MAGIC.size();
  // Limits are tested before each record, so the last one may overshoot: at 999 of 1000 bytes, one
  // more whole record is added. With both limits 0 the loop never ends.
  while ((content_bytes == 0 || log.content_bytes < content_bytes) &&
         (samples == 0 || log.samples < samples)) {
    const std::string sample = stream.next();
    sink(sample);
    log.content_bytes += RECORD_PREFIX_SIZE + sample.size();
    ++log.samples;
  }
  return log;
}

}  // namespace

namespace {

std::vector<std::string> zstd_argv(std::vector<std::string> options) {
  options.insert(options.begin(), {"zstd", "-q", "-c"});
  return options;
}

}  // namespace

ZstdTool::ZstdTool(const std::vector<std::string>& options, int out_fd)
    : tool_("zstd", zstd_argv(options), out_fd) {}

// Piped input has no size zstd could look up, hence --stream-size; the bytes put must total
// exactly content_bytes or zstd fails.
ZstdTool::ZstdTool(const std::string& path, std::uint64_t content_bytes)
    : tool_("zstd",
            {"zstd", "-q", "-f",
             "--stream-size=" + std::to_string(content_bytes), "-o", path}) {}

void ZstdTool::put(std::string_view bytes) {
  if (!tool_.write(bytes)) throw std::runtime_error("writing to zstd failed");
}

void ZstdTool::finish() {
  if (!tool_.finish()) throw std::runtime_error("zstd failed");
}

const SampleLog& writer_log(const std::string& name,
                            std::uint64_t content_bytes,
                            std::uint64_t samples) {
  static std::map<std::string, SampleLog> made;
  const auto found = made.find(name);
  if (found != made.end()) return found->second;
  const std::string path = scratch_path(name);
  SampleLog log;
  {
    Network::StateSampleWriter writer(path, 0);
    // This replaces the whole log, so path and file_bytes are set afterwards.
    log = produce_samples(content_bytes, samples, [&](const std::string& s) {
      writer.write_record(s);
    });
    writer.close();
  }
  log.path = path;
  log.file_bytes = file_size(path);
  // Map nodes never move, so returned references survive later insertions.
  return made.emplace(name, log).first->second;
}

const SampleLog& cli_log(const std::string& name, std::uint64_t content_bytes) {
  static std::map<std::string, SampleLog> made;
  const auto found = made.find(name);
  if (found != made.end()) return found->second;
  // zstd records the content size only when told it up front: count first.
  SampleLog log = produce_samples(content_bytes, 0, [](const std::string&) {});
  const std::string path = scratch_path(name);

  ZstdTool to_zstd(path, log.content_bytes);
  to_zstd.put(LOG_MAGIC);
  std::string framed;
  produce_samples(content_bytes, 0, [&](const std::string& sample) {
    // append_record appends, so without clearing, earlier records would be sent again.
    framed.clear();
    append_record(framed, sample);
    to_zstd.put(framed);
  });
  // The file is complete only once the tool has exited, so its size is read after this.
  to_zstd.finish();
  log.path = path;
  log.file_bytes = file_size(path);
  return made.emplace(name, log).first->second;
}

}  // namespace TarnwickBench

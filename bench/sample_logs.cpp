/*
 * Makes sample logs in two ways from the same seeded stream: through StateSampleWriter, or by
 * piping framed records into a zstd child process. produce_samples generates and counts, and its
 * sink decides what becomes of a sample. Finished logs are cached per function by name alone, so a
 * name has to stand for its limits. A ZstdToolWriter is written to and then closed; close is what
 * reports a failed child.
 */
#include "bench/sample_logs.h"

#include <sys/wait.h>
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

// Fixed, because cli_log generates its samples twice and both passes must give the same bytes.
constexpr std::uint64_t LOG_SEED = 0x7a3c5e11;

// Hands the game-state samples of one log to `sink`; stops at
// `content_bytes` of content or `samples` records.
template <typename Sink>
SampleLog produce_samples(std::uint64_t content_bytes, std::uint64_t samples,
                          Sink&& sink) {
  GameState::SampleStream stream(LOG_SEED);
  SampleLog log;
  log.content_bytes = LOG_MAGIC.size();
  // At least one limit must be nonzero, or this never ends. The size is checked before a sample is
  // added, so the last one may pass it: at 990 of 1000, a 174-byte sample ends at 1168.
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

ZstdToolWriter::ZstdToolWriter(const std::string& path,
                               std::uint64_t content_bytes)
    : path_(path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const std::string size_option =
      "--stream-size=" + std::to_string(content_bytes);
  pid_ = ::fork();
  // The destructor doesn't run when a constructor throws, so both pipe ends are closed here.
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::runtime_error("fork failed");
  }
  // The child must close its copy of the write end, or zstd would never see the end of its input.
  // _exit leaves the stdio buffers copied from the parent unflushed.
  if (pid_ == 0) {
    ::dup2(pipe_fds[0], STDIN_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execlp("zstd", "zstd", "-q", "-f", size_option.c_str(), "-o",
             path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  to_zstd_ = ::fdopen(pipe_fds[1], "wb");
}

ZstdToolWriter::~ZstdToolWriter() {
  // After close there is no child left to wait for.
  if (pid_ <= 0) return;
  // Closing comes first: zstd waits for the end of its input, so waiting earlier would hang.
  if (to_zstd_ != nullptr) std::fclose(to_zstd_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool ZstdToolWriter::write(const std::string& bytes) {
  // Bytes may still sit in the stdio buffer when this returns true.
  return std::fwrite(bytes.data(), 1, bytes.size(), to_zstd_) == bytes.size();
}

void ZstdToolWriter::close() {
  std::fclose(to_zstd_);
  to_zstd_ = nullptr;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Cleared before the throw, so that the destructor doesn't wait a second time.
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("zstd could not make " + path_);
  }
}

const SampleLog& writer_log(const std::string& name,
                            std::uint64_t content_bytes,
                            std::uint64_t samples) {
  // Map entries don't move on insertion, so returned references stay valid.
  static std::map<std::string, SampleLog> made;
  const auto found = made.find(name);
  if (found != made.end()) return found->second;
  const std::string path = scratch_path(name);
  SampleLog log;
  {
    Network::StateSampleWriter writer(path, 0);
    log = produce_samples(content_bytes, samples, [&](const std::string& s) {
      writer.write_record(s);
    });
    // Closed before the size is taken, so that the file is complete.
    writer.close();
  }
  log.path = path;
  log.file_bytes = file_size(path);
  return made.emplace(name, log).first->second;
}

const SampleLog& cli_log(const std::string& name, std::uint64_t content_bytes) {
  static std::map<std::string, SampleLog> made;
  const auto found = made.find(name);
  if (found != made.end()) return found->second;
  // zstd records the content size only when told it up front: count first.
  SampleLog log = produce_samples(content_bytes, 0, [](const std::string&) {});
  const std::string path = scratch_path(name);

  // zstd expects exactly the announced size, which already includes the magic.
  ZstdToolWriter to_zstd(path, log.content_bytes);
  const auto put = [&](const std::string& bytes) {
    if (!to_zstd.write(bytes)) {
      throw std::runtime_error("writing to zstd failed");
    }
  };
  put(LOG_MAGIC);
  std::string framed;
  produce_samples(content_bytes, 0, [&](const std::string& sample) {
    framed.clear();
    append_record(framed, sample);
    put(framed);
  });
  to_zstd.close();
  log.path = path;
  log.file_bytes = file_size(path);
  return made.emplace(name, log).first->second;
}

}  // namespace TarnwickBench

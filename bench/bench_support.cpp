#include "bench/bench_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "examples/game_state_samples.h"
#include "network/state_samples.h"

namespace TarnwickBench {
namespace {

constexpr std::uint64_t LOG_SEED = 0x7a3c5e11;

class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwick-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      throw std::runtime_error("mkdtemp " + pattern + ": " +
                               std::strerror(errno));
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::uint64_t resident_bytes_now() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildResult reap(pid_t pid, std::chrono::steady_clock::time_point start,
                 std::uint64_t parent_rss) {
  ChildResult result;
  result.parent_rss = parent_rss;
  int status = 0;
  rusage usage{};
  pid_t got;
  do {
    got = ::wait4(pid, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  result.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (got < 0) {
    result.failure = std::string("wait4: ") + std::strerror(errno);
    return result;
  }
  result.peak_rss = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.ok = true;
  } else if (WIFEXITED(status)) {
    result.failure = "exit status " + std::to_string(WEXITSTATUS(status));
  } else {
    result.failure = "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return result;
}

void redirect(int fd, const std::string& path, int flags) {
  const int opened = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(126);
}

// Writes the game-state samples of one log to `sink` as the writer frames
// them; stops at `content_bytes` of content or `samples` records.
template <typename Sink>
SampleLog produce_samples(std::uint64_t content_bytes, std::uint64_t samples,
                          Sink&& sink) {
  GameState::SampleStream stream(LOG_SEED);
  SampleLog log;
  log.content_bytes = 6;  // the magic
  while ((content_bytes == 0 || log.content_bytes < content_bytes) &&
         (samples == 0 || log.samples < samples)) {
    const std::string sample = stream.next();
    sink(sample);
    log.content_bytes += 4 + sample.size();
    ++log.samples;
  }
  return log;
}

}  // namespace

namespace {

Scale& mutable_scale() {
  static Scale instance;
  return instance;
}

}  // namespace

const Scale& scale() { return mutable_scale(); }

void use_smoke_scale() {
  Scale& s = mutable_scale();
  s.smoke = true;
  s.read_file_bytes = 4 * MiB;
  s.log_content_bytes = 8 * MiB;
  s.tool_samples = 5000;
  s.dictionary_training_bytes = 4 * MiB;
}

const std::string& scratch_dir() {
  static const ScratchDir dir;
  return dir.path();
}

std::string scratch_path(const std::string& name) {
  return scratch_dir() + "/" + name;
}

std::uint64_t file_size(const std::string& path) {
  return std::filesystem::file_size(path);
}

ChildResult run_in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const std::uint64_t parent_rss = resident_bytes_now();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ChildResult result;
    result.failure = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    int status = 0;
    try {
      body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child: %s\n", error.what());
      status = 1;
    }
    // No atexit handlers: the parent's scratch directory must survive.
    std::fflush(nullptr);
    ::_exit(status);
  }
  return reap(pid, start, parent_rss);
}

ChildResult run_program(const std::vector<std::string>& argv,
                        const std::string& stdout_path,
                        const std::string& stderr_path) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const std::uint64_t parent_rss = resident_bytes_now();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ChildResult result;
    result.failure = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
    if (!stdout_path.empty()) {
      redirect(STDOUT_FILENO, stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
    }
    if (!stderr_path.empty()) {
      redirect(STDERR_FILENO, stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ChildResult result = reap(pid, start, parent_rss);
  if (!result.ok && !stderr_path.empty()) {
    result.failure += ": " + read_small_file(stderr_path);
  }
  return result;
}

void record_child(benchmark::State& state, const ChildResult& result) {
  if (!result.ok) {
    state.SkipWithError(result.failure.c_str());
    return;
  }
  state.SetIterationTime(result.wall_seconds);
  state.counters["peak_rss_MiB"] =
      static_cast<double>(result.peak_rss) / static_cast<double>(MiB);
  state.counters["parent_rss_MiB"] =
      static_cast<double>(result.parent_rss) / static_cast<double>(MiB);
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
    log = produce_samples(content_bytes, samples, [&](const std::string& s) {
      writer.write_record(s);
    });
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

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const std::string size_option =
      "--stream-size=" + std::to_string(log.content_bytes);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipe_fds[0], STDIN_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execlp("zstd", "zstd", "-q", "-f", size_option.c_str(), "-o",
             path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  std::FILE* to_zstd = ::fdopen(pipe_fds[1], "wb");
  const auto put = [&](const void* data, std::size_t size) {
    if (std::fwrite(data, 1, size, to_zstd) != size) {
      throw std::runtime_error("writing to zstd failed");
    }
  };
  put("MSMP1", 6);
  produce_samples(content_bytes, 0, [&](const std::string& sample) {
    const unsigned char prefix[4] = {
        static_cast<unsigned char>(sample.size() >> 24 & 0xFF),
        static_cast<unsigned char>(sample.size() >> 16 & 0xFF),
        static_cast<unsigned char>(sample.size() >> 8 & 0xFF),
        static_cast<unsigned char>(sample.size() & 0xFF)};
    put(prefix, sizeof(prefix));
    put(sample.data(), sample.size());
  });
  std::fclose(to_zstd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("zstd could not make " + path);
  }
  log.path = path;
  log.file_bytes = file_size(path);
  return made.emplace(name, log).first->second;
}

namespace {

struct Pair {
  std::string candidate;
  std::string baseline;  // empty: the counter is a ratio by itself
  std::string metric;    // "time", "cpu_time" or a counter name
  double limit;          // 0: reported only
};

std::vector<Pair>& pairs() {
  static std::vector<Pair> list;
  return list;
}

}  // namespace

void add_pair(const std::string& candidate, const std::string& baseline,
              const std::string& metric, double limit) {
  pairs().push_back({candidate, baseline, metric, limit});
}

void add_limit(const std::string& benchmark, const std::string& counter,
               double limit) {
  pairs().push_back({benchmark, "", counter, limit});
}

void PairReporter::ReportRuns(const std::vector<Run>& reports) {
  ConsoleReporter::ReportRuns(reports);
  for (const Run& run : reports) {
    if (run.error_occurred) {
      ++errors_;
      continue;
    }
    const bool median =
        run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type == Run::RT_Aggregate && !median) continue;
    const std::string name = run.run_name.function_name;
    Medians* slot = nullptr;
    for (auto& entry : medians_) {
      if (entry.first == name) slot = &entry.second;
    }
    if (!slot) {
      medians_.emplace_back(name, Medians{});
      slot = &medians_.back().second;
    }
    // A median, once there is one, wins over single repetitions.
    if (slot->from_aggregate && !median) continue;
    slot->from_aggregate = median;
    slot->real_time_ns = run.GetAdjustedRealTime() /
                         benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    slot->cpu_time_ns = run.GetAdjustedCPUTime() /
                        benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    slot->counters = run.counters;
  }
}

void PairReporter::Finalize() {
  ConsoleReporter::Finalize();
  const auto lookup = [&](const std::string& name) -> const Medians* {
    for (const auto& entry : medians_) {
      if (entry.first == name) return &entry.second;
    }
    return nullptr;
  };
  const auto value = [](const Medians& m, const std::string& metric,
                        double& out) {
    if (metric == "time" || metric == "cpu_time") {
      out = metric == "time" ? m.real_time_ns : m.cpu_time_ns;
      return true;
    }
    const auto found = m.counters.find(metric);
    if (found == m.counters.end()) return false;
    out = found->second.value;
    return true;
  };
  std::ostream& out = GetOutputStream();
  bool header = false;
  for (const Pair& pair : pairs()) {
    const Medians* candidate = lookup(pair.candidate);
    const Medians* baseline =
        pair.baseline.empty() ? nullptr : lookup(pair.baseline);
    if (!candidate || (!pair.baseline.empty() && !baseline)) continue;
    double a = 0, b = 1;
    if (!value(*candidate, pair.metric, a)) continue;
    if (baseline && !value(*baseline, pair.metric, b)) continue;
    if (!header) {
      out << "\nRatios of medians"
          << (candidate->from_aggregate ? "" : " (single repetitions)")
          << ":\n";
      header = true;
    }
    const double ratio = b > 0 ? a / b : 0;
    const std::string what =
        pair.baseline.empty()
            ? pair.candidate + " " + pair.metric
            : pair.candidate + " / " + pair.baseline + " " + pair.metric;
    char line[1024];
    std::snprintf(line, sizeof(line), "  %-100s %8.3f", what.c_str(), ratio);
    out << line;
    if (pair.limit > 0) {
      std::snprintf(line, sizeof(line), "  (limit %.2f, %s)", pair.limit,
                    ratio <= pair.limit ? "within" : "OVER");
      out << line;
    }
    out << "\n";
  }
  out.flush();
}

}  // namespace TarnwickBench

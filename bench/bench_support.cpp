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

// Child processes are started by a launcher, forked at the start of main
// while this process is still small: a child's ru_maxrss starts from the
// resident set of the process it was forked from, and this one later holds
// pools of samples and glibc's retained heap.
enum Request : std::uint64_t { CALL = 0, PROGRAM = 1 };

void write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("launcher pipe write failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void put_u64(int fd, std::uint64_t value) {
  write_all(fd, &value, sizeof(value));
}
void put_string(int fd, const std::string& text) {
  put_u64(fd, text.size());
  write_all(fd, text.data(), text.size());
}
std::uint64_t get_u64(int fd) {
  std::uint64_t value = 0;
  if (!read_all(fd, &value, sizeof(value))) ::_exit(0);  // parent gone
  return value;
}
std::string get_string(int fd) {
  std::string text(static_cast<std::size_t>(get_u64(fd)), '\0');
  if (!read_all(fd, text.data(), text.size())) ::_exit(0);
  return text;
}

struct Launcher {
  int to_launcher = -1;
  int from_launcher = -1;
};

Launcher& launcher() {
  static Launcher instance;
  return instance;
}

void redirect(int fd, const std::string& path, int flags) {
  const int opened = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(126);
}

[[noreturn]] void serve(int requests, int replies) {
  for (;;) {
    const std::uint64_t kind = get_u64(requests);
    void (*operation)(const std::string&) = nullptr;
    std::string argument;
    std::vector<std::string> argv;
    std::string out_path, err_path;
    if (kind == CALL) {
      // The launcher is a fork of this very program, so the address of a
      // function means the same in it.
      operation = reinterpret_cast<void (*)(const std::string&)>(
          static_cast<std::uintptr_t>(get_u64(requests)));
      argument = get_string(requests);
    } else {
      const std::uint64_t count = get_u64(requests);
      for (std::uint64_t i = 0; i < count; ++i) {
        argv.push_back(get_string(requests));
      }
      out_path = get_string(requests);
      err_path = get_string(requests);
    }
    const std::uint64_t own_rss = resident_bytes_now();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(requests);
      ::close(replies);
      if (kind == CALL) {
        int status = 0;
        try {
          operation(argument);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "child: %s\n", error.what());
          status = 1;
        }
        std::fflush(nullptr);
        ::_exit(status);
      }
      std::vector<char*> args;
      for (std::string& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
      if (!out_path.empty()) {
        redirect(STDOUT_FILENO, out_path, O_WRONLY | O_CREAT | O_TRUNC);
      }
      if (!err_path.empty()) {
        redirect(STDERR_FILENO, err_path, O_WRONLY | O_CREAT | O_TRUNC);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    pid_t got = -1;
    if (pid > 0) {
      do {
        got = ::wait4(pid, &status, 0, &usage);
      } while (got < 0 && errno == EINTR);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    std::string failure;
    if (pid < 0 || got < 0) {
      failure = std::string("fork or wait4: ") + std::strerror(errno);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      failure = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      failure = "killed by signal " + std::to_string(WTERMSIG(status));
    }
    const double cpu =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
            1e6;
    write_all(replies, &wall, sizeof(wall));
    write_all(replies, &cpu, sizeof(cpu));
    put_u64(replies, static_cast<std::uint64_t>(usage.ru_maxrss) * 1024);
    put_u64(replies, own_rss);
    put_string(replies, failure);
  }
}

ChildResult await_reply() {
  const int fd = launcher().from_launcher;
  ChildResult result;
  if (!read_all(fd, &result.wall_seconds, sizeof(double)) ||
      !read_all(fd, &result.cpu_seconds, sizeof(double)) ||
      !read_all(fd, &result.peak_rss, sizeof(std::uint64_t)) ||
      !read_all(fd, &result.parent_rss, sizeof(std::uint64_t))) {
    result.failure = "the launcher is gone";
    return result;
  }
  std::uint64_t length = 0;
  read_all(fd, &length, sizeof(length));
  result.failure.assign(static_cast<std::size_t>(length), '\0');
  read_all(fd, result.failure.data(), result.failure.size());
  result.ok = result.failure.empty();
  return result;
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

void start_launcher() {
  int requests[2], replies[2];
  if (::pipe(requests) != 0 || ::pipe(replies) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(requests[1]);
    ::close(replies[0]);
    serve(requests[0], replies[1]);
  }
  ::close(requests[0]);
  ::close(replies[1]);
  ::fcntl(requests[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(replies[0], F_SETFD, FD_CLOEXEC);
  launcher().to_launcher = requests[1];
  launcher().from_launcher = replies[0];
}

ChildResult run_in_child(void (*operation)(const std::string&),
                         const std::string& argument) {
  const int fd = launcher().to_launcher;
  put_u64(fd, CALL);
  put_u64(fd, reinterpret_cast<std::uintptr_t>(operation));
  put_string(fd, argument);
  return await_reply();
}

ChildResult run_program(const std::vector<std::string>& argv,
                        const std::string& stdout_path,
                        const std::string& stderr_path) {
  const int fd = launcher().to_launcher;
  put_u64(fd, PROGRAM);
  put_u64(fd, argv.size());
  for (const std::string& arg : argv) put_string(fd, arg);
  put_string(fd, stdout_path);
  put_string(fd, stderr_path);
  ChildResult result = await_reply();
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
  state.counters["launcher_rss_MiB"] =
      static_cast<double>(result.parent_rss) / static_cast<double>(MiB);
  state.counters["child_cpu_s"] = result.cpu_seconds;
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

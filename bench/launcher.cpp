/*
 * Runs programs from a forked helper process and reports each one's wall time, CPU time and peak
 * memory. start_launcher forks the helper and stores this side's pipe ends in pipes(), so it has
 * to come before the first run_program. run_program writes a request and blocks in await_reply,
 * while serve, in the helper, reads it, runs the child to its end and writes the figures back.
 * Both sides must handle the fields in the same order, since nothing in the stream names them.
 */
#include "bench/launcher.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "bench/bench_support.h"
#include "tests/support/process.h"

namespace TarnwickBench {
namespace {

// Requests go to the launcher and replies come back over two pipes, as
// length-prefixed fields.
struct Pipes {
  int to_launcher = -1;
  int from_launcher = -1;
};

Pipes& pipes() {
  static Pipes instance;
  return instance;
}

// The second field of statm is the resident set, counted in pages, hence the scaling by page size.
std::uint64_t resident_bytes_now() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A pipe may accept only part of the data, so this loops until all is written and retries after a
// signal.
void send(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("launcher pipe write failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// False means end of file or an error, perhaps after part of `data` was filled. A size of 0
// succeeds without reading.
bool receive(int fd, void* data, std::size_t size) {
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

void put_u64(int fd, std::uint64_t value) { send(fd, &value, sizeof(value)); }
void put_string(int fd, const std::string& text) {
  put_u64(fd, text.size());
  send(fd, text.data(), text.size());
}
std::uint64_t get_u64(int fd) {
  std::uint64_t value = 0;
  // _exit skips the exit handlers and stdio buffers that the fork copied from the parent.
  if (!receive(fd, &value, sizeof(value))) ::_exit(0);  // parent gone
  return value;
}
std::string get_string(int fd) {
  std::string text(static_cast<std::size_t>(get_u64(fd)), '\0');
  if (!receive(fd, text.data(), text.size())) ::_exit(0);
  return text;
}

// An output file for a child, or -1 (the launcher's own stream) for none.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path)
      : fd_(path.empty()
                ? -1
                : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         0644)) {
    if (!path.empty() && fd_ < 0) {
      throw std::runtime_error("could not open " + path + ": " +
                               std::strerror(errno));
    }
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void serve(int requests, int replies) {
  for (;;) {
    std::vector<std::string> argv(static_cast<std::size_t>(get_u64(requests)));
    for (std::string& arg : argv) arg = get_string(requests);
    const std::string out_path = get_string(requests);
    const std::string err_path = get_string(requests);

    // Taken before the child starts, as the floor its peak may inherit.
    const std::uint64_t own_rss = resident_bytes_now();
    const auto start = std::chrono::steady_clock::now();
    // Zeroed so that a child that never started reports no CPU time or memory.
    rusage usage{};
    std::string failure;
    try {
      const OutputFile out(out_path);
      const OutputFile err(err_path);
      // Copied out before argv is moved from. An empty argv makes at() throw, which becomes an
      // ordinary failure reply.
      const std::string program = argv.at(0);
      TestProcess::Child child(program, std::move(argv),
                               {-1, out.fd(), err.fd()});
      const TestProcess::Result result = child.wait(&usage);
      if (result.status > 0) {
        failure = "exit status " + std::to_string(result.status);
      } else if (result.signal != 0) {
        failure = "killed by signal " + std::to_string(result.signal);
      }
    } catch (const std::exception& error) {
      // Kept as text rather than ending the loop: the parent is blocked until a full reply
      // arrives.
      failure = error.what();
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    // User plus system time: 1 s 250000 us and 0 s 500000 us give 1 + 0.75 = 1.75.
    const double cpu =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
            1e6;
    send(replies, &wall, sizeof(wall));
    send(replies, &cpu, sizeof(cpu));
    // Linux gives ru_maxrss in KiB, so 2048 becomes 2097152 bytes.
    put_u64(replies, static_cast<std::uint64_t>(usage.ru_maxrss) * 1024);
    put_u64(replies, own_rss);
    put_string(replies, failure);
  }
}

ChildResult await_reply() {
  const int fd = pipes().from_launcher;
  ChildResult result;
  std::uint64_t length = 0;
  if (!receive(fd, &result.wall_seconds, sizeof(double)) ||
      !receive(fd, &result.cpu_seconds, sizeof(double)) ||
      !receive(fd, &result.peak_rss, sizeof(std::uint64_t)) ||
      !receive(fd, &result.parent_rss, sizeof(std::uint64_t)) ||
      !receive(fd, &length, sizeof(length))) {
    result.failure = "the launcher is gone";
    return result;
  }
  result.failure.assign(static_cast<std::size_t>(length), '\0');
  if (!receive(fd, result.failure.data(), result.failure.size())) {
    result.failure = "the launcher is gone";
    return result;
  }
  // An empty failure text is the only sign of success; the early returns above leave ok false.
  result.ok = result.failure.empty();
  return result;
}

}  // namespace

void start_launcher() {
  int requests[2], replies[2];
  if (::pipe(requests) != 0 || ::pipe(replies) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Output still buffered here would be duplicated in the launcher's memory and could be printed
  // twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The launcher must close its copy of the request pipe's write end, or its read would never see
  // end of file once the parent is gone.
  if (pid == 0) {
    ::close(requests[1]);
    ::close(replies[0]);
    // Kept from the programs it starts.
    ::fcntl(requests[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(replies[1], F_SETFD, FD_CLOEXEC);
    serve(requests[0], replies[1]);
  }
  ::close(requests[0]);
  ::close(replies[1]);
  ::fcntl(requests[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(replies[0], F_SETFD, FD_CLOEXEC);
  pipes().to_launcher = requests[1];
  pipes().from_launcher = replies[0];
}

ChildResult run_program(const std::vector<std::string>& argv,
                        const std::string& stdout_path,
                        const std::string& stderr_path) {
  const int fd = pipes().to_launcher;
  // The argument count goes first, because serve sizes its vector from it before reading the
  // strings.
  put_u64(fd, argv.size());
  for (const std::string& arg : argv) put_string(fd, arg);
  put_string(fd, stdout_path);
  put_string(fd, stderr_path);
  ChildResult result = await_reply();
  if (!result.ok && !stderr_path.empty()) {
    try {
      result.failure += ": " + read_file(stderr_path);
    } catch (const std::exception&) {
      // Nothing more to say than the failure itself.
    }
  }
  return result;
}

void record_child(benchmark::State& state, const ChildResult& result) {
  if (!result.ok) {
    // Returns before any time or counter is set, so a failed run leaves no figures.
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

}  // namespace TarnwickBench

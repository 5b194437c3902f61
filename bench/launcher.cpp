/*
 * Runs programs from a small helper process and brings back their wall time, CPU time and peak
 * memory. start_launcher must be called first: it forks the helper, which stays in serve and
 * handles one request at a time, while the parent keeps the other ends of the two pipes.
 * run_program writes a request and blocks until its reply is read, so both sides must agree on the
 * order of the fields, and concurrent calls would mix their messages.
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

namespace TarnwickBench {
namespace {

// Requests go to the launcher and replies come back over two pipes, as
// length-prefixed fields.
struct Pipes {
  // Both ends stay at -1 until start_launcher fills them in.
  int to_launcher = -1;
  int from_launcher = -1;
};

Pipes& pipes() {
  static Pipes instance;
  return instance;
}

// The second field of statm is the resident size in pages: 500 pages of 4096 bytes give 2048000.
std::uint64_t resident_bytes_now() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A pipe may take part of the data, so the rest is sent in further writes; a write interrupted by
// a signal is simply repeated.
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

// Returns true once the full size has arrived. On false, at end of file or on an error, the buffer
// may be partly filled.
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

// Sent in the machine's own byte order, which suits both ends because they are forks of one
// program.
void put_u64(int fd, std::uint64_t value) { send(fd, &value, sizeof(value)); }
void put_string(int fd, const std::string& text) {
  put_u64(fd, text.size());
  send(fd, text.data(), text.size());
}
std::uint64_t get_u64(int fd) {
  std::uint64_t value = 0;
  // End of file on the pipe is how the launcher normally stops. _exit skips the exit handlers and
  // static destructors copied from the parent, which are the parent's to run.
  if (!receive(fd, &value, sizeof(value))) ::_exit(0);  // parent gone
  return value;
}
std::string get_string(int fd) {
  std::string text(static_cast<std::size_t>(get_u64(fd)), '\0');
  if (!receive(fd, text.data(), text.size())) ::_exit(0);
  return text;
}

// The opened descriptor closes itself at exec, while the copy made by dup2 stays open for the
// program.
void redirect(int fd, const std::string& path, int flags) {
  const int opened = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(126);
}

[[noreturn]] void serve(int requests, int replies) {
  for (;;) {
    std::vector<std::string> argv(static_cast<std::size_t>(get_u64(requests)));
    for (std::string& arg : argv) arg = get_string(requests);
    const std::string out_path = get_string(requests);
    const std::string err_path = get_string(requests);
    std::vector<char*> args;
    // These pointers lead into the strings of argv, which must stay unchanged until the exec;
    // execvp also needs the closing null.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    // Taken just before the fork. On Linux a process's peak survives exec, so the launcher's own
    // size is a floor under the peak reported for a small child.
    const std::uint64_t own_rss = resident_bytes_now();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(requests);
      ::close(replies);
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
      // A failed redirection shows up here as status 126 and a failed exec as 127.
      failure = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      failure = "killed by signal " + std::to_string(WTERMSIG(status));
    }
    const double cpu =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
            1e6;
    // await_reply reads in this same order: two doubles, two integers, then the failure text,
    // empty on success.
    send(replies, &wall, sizeof(wall));
    send(replies, &cpu, sizeof(cpu));
    // Linux gives ru_maxrss in KiB, hence the factor.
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
  // A text cut short is replaced as a whole, so half a message is not shown.
  if (!receive(fd, result.failure.data(), result.failure.size())) {
    result.failure = "the launcher is gone";
    return result;
  }
  result.ok = result.failure.empty();
  return result;
}

}  // namespace

void start_launcher() {
  int requests[2], replies[2];
  if (::pipe(requests) != 0 || ::pipe(replies) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Output still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(requests[1]);
    ::close(replies[0]);
    // serve does not return, so what follows runs in the parent alone.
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
  put_u64(fd, argv.size());
  for (const std::string& arg : argv) put_string(fd, arg);
  put_string(fd, stdout_path);
  put_string(fd, stderr_path);
  ChildResult result = await_reply();
  // A failed run gets the program's own words added, such as "exit status 1: " followed by its
  // standard error.
  if (!result.ok && !stderr_path.empty()) {
    try {
      result.failure += ": " + read_file(stderr_path);
    } catch (const std::exception&) {
      // Nothing more to say than the failure itself.
    }
  }
  return result;
}

// A failed run sets no time and no counters, so it cannot pass for a very fast one.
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

}  // namespace TarnwickBench

// Child processes for the tests and the benchmarks: a program started with
// an argv[0] of its own and standard streams of the caller's choice, run to
// its end with standard output and standard error collected separately, or
// fed through a pipe; or a function run in a fork. Optionally under resource
// limits.

#ifndef TARNWICK_TESTS_SUPPORT_PROCESS_H_
#define TARNWICK_TESTS_SUPPORT_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace TestProcess {

struct Result {
  // The exit status, or -1 when the child ended by a signal.
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

// Limits the child runs under; 0 leaves a limit as it is.
struct Limits {
  rlim_t address_space = 0;         // RLIMIT_AS, in bytes
  const cpu_set_t* cpus = nullptr;  // the CPUs it may run on
  // RLIMIT_FSIZE, in bytes, with SIGXFSZ at its default action, which ends
  // a program that does not ignore it.
  rlim_t file_size = 0;
};

// The status of a forked function that threw.
constexpr int THREW = 125;

namespace detail {

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
  }
  ~Pipe() {
    close_fd(fds_[0]);
    close_fd(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int& read_end() { return fds_[0]; }
  int& write_end() { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// Drains both pipes together, so that a child filling one of them never
// blocks while the other is being read.
inline void drain(int& out_fd, int& err_fd, std::string& out,
                  std::string& err) {
  char buffer[4096];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    int* ends[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (*ends[i] < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(*ends[i], buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close_fd(*ends[i]);
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
}

// What a forked child does before its own work; only async-signal-safe
// calls. A failure goes to `report` as errno, and the child ends.
inline void set_up_child(int in_fd, int out_fd, int err_fd, int report,
                         const Limits& limits, const char* directory) {
  bool ok = true;
  if (in_fd < 0) {
    in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ok = in_fd >= 0;
  }
  ok = ok && ::dup2(in_fd, STDIN_FILENO) >= 0;
  ok = ok && (out_fd < 0 || ::dup2(out_fd, STDOUT_FILENO) >= 0);
  ok = ok && (err_fd < 0 || ::dup2(err_fd, STDERR_FILENO) >= 0);
  if (ok && limits.address_space != 0) {
    const rlimit bound{limits.address_space, limits.address_space};
    ok = ::setrlimit(RLIMIT_AS, &bound) == 0;
  }
  if (ok && limits.file_size != 0) {
    const rlimit bound{limits.file_size, limits.file_size};
    ok = ::signal(SIGXFSZ, SIG_DFL) != SIG_ERR &&
         ::setrlimit(RLIMIT_FSIZE, &bound) == 0;
  }
  ok = ok && (limits.cpus == nullptr ||
              ::sched_setaffinity(0, sizeof(*limits.cpus), limits.cpus) == 0);
  ok = ok && (directory == nullptr || ::chdir(directory) == 0);
  if (!ok) {
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored =
        ::write(report, &error, sizeof(error));
    ::_exit(127);
  }
}

// Reads what a child reported through `report` before it went on: an errno,
// or nothing once its end closed (on exec, or when its work began).
inline int reported_error(int report) {
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report, &error, sizeof(error));
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof(error)) ? error : 0;
}

inline int wait_for(pid_t pid, rusage* usage) {
  int wait_status = 0;
  while (::wait4(pid, &wait_status, 0, usage) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "wait4");
    }
  }
  return wait_status;
}

inline void set_outcome(Result& result, int wait_status) {
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
}

// Forks; the child runs `child` (which must not return) after set_up_child.
// The parent collects the output and the status, and throws when the child
// reported a failure to start.
template <typename ChildWork>
Result fork_and_wait(const Limits& limits, const std::string& what,
                     ChildWork&& child) {
  Pipe out_pipe;
  Pipe err_pipe;
  Pipe report;
  std::fflush(nullptr);  // nothing of the parent's to flush twice
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    set_up_child(-1, out_pipe.write_end(), err_pipe.write_end(),
                 report.write_end(), limits, nullptr);
    child(report.write_end());
  }
  close_fd(out_pipe.write_end());
  close_fd(err_pipe.write_end());
  close_fd(report.write_end());

  Result result;
  detail::drain(out_pipe.read_end(), err_pipe.read_end(), result.out,
                result.err);
  const int error = reported_error(report.read_end());
  const int wait_status = wait_for(pid, nullptr);
  if (error != 0) throw std::system_error(error, std::generic_category(), what);
  set_outcome(result, wait_status);
  return result;
}

}  // namespace detail

// A program to exec and its argument vector.
struct Command {
  std::string program;
  std::vector<std::string> argv;
};

// The command that runs `program` with `argv`: itself, or, when the
// environment sets TARNWICK_TEST_TOOL_WRAPPER (a command and its options,
// separated by spaces), that command with the program and argv[1] on, if the
// program is one of the tree's own: an absolute path outside /usr and /bin.
// CI's memory check runs the tools so, under valgrind, and the tests that
// run them natively; the wrapped program has its path as argv[0].
inline Command command_for(const std::string& program,
                           const std::vector<std::string>& argv) {
  const char* const wrapper = std::getenv("TARNWICK_TEST_TOOL_WRAPPER");
  const bool ours = program.compare(0, 1, "/") == 0 &&
                    program.compare(0, 5, "/usr/") != 0 &&
                    program.compare(0, 5, "/bin/") != 0;
  if (wrapper == nullptr || *wrapper == '\0' || !ours) return {program, argv};
  Command command;
  std::string word;
  for (const char* at = wrapper;; ++at) {
    if (*at == ' ' || *at == '\0') {
      if (!word.empty()) command.argv.push_back(word);
      word.clear();
      if (*at == '\0') break;
    } else {
      word += *at;
    }
  }
  command.program = command.argv.front();
  command.argv.push_back(program);
  command.argv.insert(command.argv.end(), argv.begin() + (argv.empty() ? 0 : 1),
                      argv.end());
  return command;
}

// Where a started program's standard streams go: a descriptor of this
// process each; -1 is /dev/null for standard input and this process's own
// stream for the others.
struct Streams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// A running program: the one way the tests and the benchmarks start one.
// Destroying it waits for the program to end.
class Child {
 public:
  // Starts `program` with the argument vector `argv` (argv[0] included, so
  // that it can differ from the program's path), its standard streams
  // `streams`, under `limits` and in `directory` (unless empty). A `program`
  // without a slash is looked up in PATH. Throws std::system_error when the
  // program cannot be started.
  Child(const std::string& program, std::vector<std::string> argv,
        const Streams& streams = {}, const Limits& limits = {},
        const std::string& directory = "") {
    // Read by the child alone, before its exec.
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const bool search = program.find('/') == std::string::npos;
    const char* const where = directory.empty() ? nullptr : directory.c_str();
    detail::Pipe report;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
      detail::set_up_child(streams.in, streams.out, streams.err,
                           report.write_end(), limits, where);
      if (search) {
        ::execvp(program.c_str(), args.data());
      } else {
        ::execv(program.c_str(), args.data());
      }
      const int error = errno;
      [[maybe_unused]] const ssize_t ignored =
          ::write(report.write_end(), &error, sizeof(error));
      ::_exit(127);
    }
    detail::close_fd(report.write_end());
    const int error = detail::reported_error(report.read_end());
    if (error != 0) {
      detail::wait_for(std::exchange(pid_, -1), nullptr);
      throw std::system_error(error, std::generic_category(),
                              "exec " + program);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      try {
        wait();
      } catch (const std::exception&) {
        // Nothing left to wait for.
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the program has ended, without waiting for it or reaping it.
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }

  // Waits for the program to end and returns its outcome, with its resource
  // use in `usage` when given. Waits only once.
  Result wait(rusage* usage = nullptr) {
    Result result;
    detail::set_outcome(result,
                        detail::wait_for(std::exchange(pid_, -1), usage));
    return result;
  }

 private:
  pid_t pid_ = -1;
};

// Runs `program` with the argument vector `argv` (argv[0] included), through
// command_for, and waits for it, with its standard output and standard error
// collected. Standard input is /dev/null. Throws when the program cannot be
// started. Under a file-size limit the program runs itself, unwrapped: a
// wrapper such as valgrind writes its own log under the same limit and would
// die of it before the program starts.
inline Result run(const std::string& program,
                  const std::vector<std::string>& argv,
                  const Limits& limits = {},
                  const std::string& directory = "") {
  Command command = limits.file_size != 0 ? Command{program, argv}
                                          : command_for(program, argv);
  detail::Pipe out_pipe;
  detail::Pipe err_pipe;
  Child child(command.program, std::move(command.argv),
              {-1, out_pipe.write_end(), err_pipe.write_end()}, limits,
              directory);
  detail::close_fd(out_pipe.write_end());
  detail::close_fd(err_pipe.write_end());
  std::string out;
  std::string err;
  detail::drain(out_pipe.read_end(), err_pipe.read_end(), out, err);
  Result result = child.wait();
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

// A program whose standard input is a pipe that this process writes, such as
// zstd compressing what it is given. Destroying it closes the pipe and waits.
class ProgramInput {
 public:
  ProgramInput(const std::string& program, std::vector<std::string> argv,
               int out_fd = -1) {
    detail::Pipe input;
    child_ = std::make_unique<Child>(program, std::move(argv),
                                     Streams{input.read_end(), out_fd, -1});
    to_program_ = ::fdopen(std::exchange(input.write_end(), -1), "wb");
    if (to_program_ == nullptr) {
      throw std::system_error(errno, std::generic_category(), "fdopen");
    }
  }
  ~ProgramInput() {
    if (to_program_ != nullptr) std::fclose(to_program_);
  }
  ProgramInput(const ProgramInput&) = delete;
  ProgramInput& operator=(const ProgramInput&) = delete;

  // Hands `bytes` to the program; false when it took fewer.
  bool write(std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), to_program_) ==
           bytes.size();
  }

  // Ends the input and waits; true when the program exited with status 0.
  bool finish() {
    std::fclose(std::exchange(to_program_, nullptr));
    return child_->wait().status == 0;
  }

 private:
  std::unique_ptr<Child> child_;
  std::FILE* to_program_ = nullptr;
};

// Runs `body` in a fork of this process, which exits with the status that
// `body` returns, or THREW when it throws, without running any destructor or
// exit handler of this process; `body` may also end the child itself.
inline Result run_forked(const std::function<int()>& body,
                         const Limits& limits = {}) {
  return detail::fork_and_wait(limits, "fork", [&](int) {
    int status = THREW;
    try {
      status = body();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(status);
  });
}

}  // namespace TestProcess

#endif  // TARNWICK_TESTS_SUPPORT_PROCESS_H_

// Child processes for the tests: a program run with an argv[0] of its own, or
// a function run in a fork, optionally under resource limits, with standard
// output and standard error collected separately.

#ifndef TARNWICK_TESTS_SUPPORT_PROCESS_H_
#define TARNWICK_TESTS_SUPPORT_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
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
  rlim_t address_space = 0;  // RLIMIT_AS, in bytes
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

// What the child does between fork and its own work; only async-signal-safe
// calls. A failure goes to `report` as errno, and the child ends.
inline void set_up_child(int out_fd, int err_fd, int report,
                         const Limits& limits) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  bool ok = null >= 0 && ::dup2(null, STDIN_FILENO) >= 0 &&
            ::dup2(out_fd, STDOUT_FILENO) >= 0 &&
            ::dup2(err_fd, STDERR_FILENO) >= 0;
  if (ok && limits.address_space != 0) {
    const rlimit bound{limits.address_space, limits.address_space};
    ok = ::setrlimit(RLIMIT_AS, &bound) == 0;
  }
  if (!ok) {
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored =
        ::write(report, &error, sizeof(error));
    ::_exit(127);
  }
}

// Forks; the child runs `child` (which must not return) after set_up_child.
// The parent collects the output and the status, and throws when the child
// reported a failure to start.
template <typename Child>
Result fork_and_wait(const Limits& limits, const std::string& what,
                     Child&& child) {
  Pipe out_pipe;
  Pipe err_pipe;
  Pipe report;
  std::fflush(nullptr);  // nothing of the parent's to flush twice
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    set_up_child(out_pipe.write_end(), err_pipe.write_end(), report.write_end(),
                 limits);
    child(report.write_end());
  }
  close_fd(out_pipe.write_end());
  close_fd(err_pipe.write_end());
  close_fd(report.write_end());

  Result result;
  detail::drain(out_pipe.read_end(), err_pipe.read_end(), result.out,
                result.err);
  int error = 0;
  ssize_t reported = 0;
  do {
    reported = ::read(report.read_end(), &error, sizeof(error));
  } while (reported < 0 && errno == EINTR);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitpid");
    }
  }
  if (reported == static_cast<ssize_t>(sizeof(error))) {
    throw std::system_error(error, std::generic_category(), what);
  }
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
  return result;
}

}  // namespace detail

// A program to exec and its argument vector.
struct Command {
  std::string program;
  std::vector<std::string> argv;

  // argv as execv takes it; valid while this command lives.
  std::vector<char*> exec_args() {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    return args;
  }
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

// Runs `program` with the argument vector `argv` (argv[0] included, so that it
// can differ from the program's path) and waits for it, through command_for.
// Standard input is /dev/null. A `program` without a slash is looked up in
// PATH. Throws when the program cannot be started.
inline Result run(const std::string& program,
                  const std::vector<std::string>& argv,
                  const Limits& limits = {}) {
  Command command = command_for(program, argv);
  std::vector<char*> args = command.exec_args();
  const bool search = command.program.find('/') == std::string::npos;
  return detail::fork_and_wait(limits, "exec " + program, [&](int report) {
    if (search) {
      ::execvp(command.program.c_str(), args.data());
    } else {
      ::execv(command.program.c_str(), args.data());
    }
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored =
        ::write(report, &error, sizeof(error));
    ::_exit(127);
  });
}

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

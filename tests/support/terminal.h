// Running a tool with its standard error on a pseudo-terminal, for the tests
// of what tools show only on a terminal. A machine without pseudo-terminals
// (some containers) has none to give: has_terminal() says so, and a test
// then skips instead of failing.

#ifndef TARNWICK_TESTS_SUPPORT_TERMINAL_H_
#define TARNWICK_TESTS_SUPPORT_TERMINAL_H_

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tarnwick_test {

// Whether a pseudo-terminal can be opened here.
inline bool has_terminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return false;
  const bool usable = ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
                      ::ptsname(master) != nullptr;
  ::close(master);
  return usable;
}

// Runs argv[0] with standard error on a pseudo-terminal and standard output
// on a pipe; returns what each received and the exit status.
inline TestProcess::Result run_on_terminal(
    const std::vector<std::string>& argv) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  int out[2];
  if (terminal < 0 || ::pipe(out) != 0) throw std::runtime_error("no pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(terminal, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    ::execv(argv[0].c_str(), args.data());
    ::_exit(127);
  }
  ::close(terminal);
  ::close(out[1]);
  // Both read as they come, so that neither fills up and blocks the child.
  TestProcess::Result result;
  char buffer[4096];
  for (bool open = true; open;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      const ssize_t got = ::read(master, buffer, sizeof(buffer));
      if (got > 0) result.err.append(buffer, static_cast<std::size_t>(got));
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t got = ::read(out[0], buffer, sizeof(buffer));
      if (got > 0) {
        result.out.append(buffer, static_cast<std::size_t>(got));
      } else {
        open = false;
      }
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The child has gone, so the terminal holds the rest it wrote; then EIO.
  for (ssize_t got; (got = ::read(master, buffer, sizeof(buffer))) > 0;) {
    result.err.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(master);
  return result;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_TERMINAL_H_

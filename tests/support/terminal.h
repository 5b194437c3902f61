// Running a tool with its standard error on a pseudo-terminal, for the tests
// of what tools show only on a terminal. A machine without pseudo-terminals
// (a minimal chroot, some containers) has none to give: PseudoTerminal says
// why, and a test then skips instead of failing.

#ifndef TARNWICK_TESTS_SUPPORT_TERMINAL_H_
#define TARNWICK_TESTS_SUPPORT_TERMINAL_H_

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tarnwick_test {

// A pseudo-terminal's two ends, or why none can be had (no /dev/ptmx, as in
// a minimal chroot, or no devpts mounted).
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
      unavailable_ = std::string("posix_openpt: ") + std::strerror(errno);
      return;
    }
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      unavailable_ = std::string("grantpt: ") + std::strerror(errno);
      return;
    }
    const char* name = ::ptsname(master_);
    if (name == nullptr) {
      unavailable_ = std::string("ptsname: ") + std::strerror(errno);
      return;
    }
    terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0) {
      unavailable_ = std::string("open ") + name + ": " + std::strerror(errno);
    }
  }
  ~PseudoTerminal() {
    close_terminal();
    if (master_ >= 0) ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // Empty when both ends are open.
  const std::string& unavailable() const { return unavailable_; }
  int master() const { return master_; }
  int terminal() const { return terminal_; }
  void close_terminal() {
    if (terminal_ >= 0) ::close(terminal_);
    terminal_ = -1;
  }

 private:
  int master_ = -1;
  int terminal_ = -1;
  std::string unavailable_;
};

// Runs the tool with standard error on the pseudo-terminal and standard
// output on a pipe, reading both as they come so that neither fills; returns
// what each received.
inline TestProcess::Result run_on_terminal(
    PseudoTerminal& pty, const std::vector<std::string>& argv) {
  TestProcess::Command command = TestProcess::command_for(argv.at(0), argv);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  TestProcess::Child child(command.program, std::move(command.argv),
                           {-1, out[1], pty.terminal()});
  pty.close_terminal();
  ::close(out[1]);
  std::string received[2];
  // The master reads EIO once the child, the terminal's last holder, is gone.
  int fds[2] = {out[0], pty.master()};
  std::string* sinks[2] = {&received[0], &received[1]};
  char buffer[4096];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || polled[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i], buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i] = -1;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(out[0]);
  TestProcess::Result result = child.wait();
  result.out = std::move(received[0]);
  result.err = std::move(received[1]);
  return result;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_TERMINAL_H_

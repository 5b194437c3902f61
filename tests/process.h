// Test helpers for running programs as child processes: spawn with a chosen
// argv[0] and collect standard output and standard error separately.

#ifndef TARNWICK_TESTS_PROCESS_H_
#define TARNWICK_TESTS_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace TestProcess {

struct Result {
  // The exit status, or -1 when the child ended by a signal.
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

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

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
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

}  // namespace detail

// Runs `program` with the argument vector `argv` (argv[0] included, so that it
// can differ from the program's path) and waits for it. Standard input is
// /dev/null. A `program` without a slash is looked up in PATH.
inline Result run(const std::string& program,
                  const std::vector<std::string>& argv) {
  detail::Pipe out_pipe;
  detail::Pipe err_pipe;
  detail::FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write_end(),
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write_end(),
                                   STDERR_FILENO);

  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(&arg[0]));
  args.push_back(nullptr);

  pid_t pid = 0;
  const bool search = program.find('/') == std::string::npos;
  const int spawned = search
                          ? posix_spawnp(&pid, program.c_str(), actions.get(),
                                         nullptr, args.data(), environ)
                          : posix_spawn(&pid, program.c_str(), actions.get(),
                                        nullptr, args.data(), environ);
  if (spawned != 0) {
    throw std::system_error(spawned, std::generic_category(),
                            "posix_spawn " + program);
  }
  detail::close_fd(out_pipe.write_end());
  detail::close_fd(err_pipe.write_end());

  Result result;
  detail::drain(out_pipe.read_end(), err_pipe.read_end(), result.out,
                result.err);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitpid");
    }
  }
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
  return result;
}

}  // namespace TestProcess

#endif  // TARNWICK_TESTS_PROCESS_H_

// Private to the tools: a temporary file beside an output, renamed over it
// once complete, and removed on every other way out, a SIGINT, SIGTERM,
// SIGHUP or SIGXFSZ included. Not installed.
//
// The removal on a signal needs a handler, and a handler needs state of the
// process: both are the tool's, never the library's. The handler only loads
// atomics, unlinks and re-raises, all async-signal-safe, and ends the
// process as the signal would have ended it (its default action, status and
// core dump alike). A signal the process ignored when the first temporary
// file was made (nohup's SIGHUP) stays ignored.

#ifndef TARNWICK_TOOLS_COMMON_TEMPORARY_FILE_H_
#define TARNWICK_TOOLS_COMMON_TEMPORARY_FILE_H_

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace ToolSupport {
namespace temporary_file_detail {

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

// The paths to remove on a signal: few temporary files live at once.
constexpr std::size_t SLOTS = 8;
inline std::atomic<const char*> registered[SLOTS];
// Handlers running: a slot is not released while one may read it.
inline std::atomic<int> handlers_running{0};

static_assert(std::atomic<const char*>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

extern "C" inline void remove_and_reraise(int signal_number) {
  handlers_running.fetch_add(1);
  for (std::atomic<const char*>& slot : registered) {
    const char* const path = slot.load();
    if (path != nullptr) ::unlink(path);
  }
  // SA_RESETHAND restored the default action and SA_NODEFER left the signal
  // unblocked: it ends the process here.
  ::raise(signal_number);
}

inline void install_handlers_once() {
  static const bool installed = [] {
    for (const int signal_number : CLEANUP_SIGNALS) {
      struct sigaction old {};
      if (::sigaction(signal_number, nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) {
        continue;
      }
      struct sigaction action {};
      action.sa_handler = remove_and_reraise;
      sigemptyset(&action.sa_mask);
      action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
      ::sigaction(signal_number, &action, nullptr);
    }
    return true;
  }();
  static_cast<void>(installed);
}

// Blocks the cleanup signals in this thread for its lifetime, so that a
// file is never made without being registered, nor renamed and still
// registered under its old name by a handler that runs between the two.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : CLEANUP_SIGNALS) {
      sigaddset(&set, signal_number);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace temporary_file_detail

// A file made with mkstemp(3) as `target` + `infix` + six random
// characters, open for writing with mode 0666 less the umask (a new file's
// mode), and removed when the object goes unless it was renamed to the
// target. Registered with the signal handlers while it exists.
// Thread safety: one thread owns it; the handlers may run on any thread.
class TemporaryFile {
 public:
  // Throws std::system_error with mkstemp's errno when the file cannot be
  // made, or std::length_error when too many temporary files exist at once.
  TemporaryFile(const std::string& target, const std::string& infix)
      : path_(target + infix + "XXXXXX") {
    temporary_file_detail::install_handlers_once();
    const temporary_file_detail::SignalsBlocked blocked;
    for (std::atomic<const char*>& slot : temporary_file_detail::registered) {
      const char* free_slot = nullptr;
      if (slot.compare_exchange_strong(free_slot, path_.c_str())) {
        slot_ = &slot;
        break;
      }
    }
    if (slot_ == nullptr) throw std::length_error("too many temporary files");
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      release_slot();
      throw std::system_error(error, std::generic_category());
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    static_cast<void>(::fchmod(fd_, 0666 & ~mask));
  }

  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (slot_ == nullptr) return;
    const temporary_file_detail::SignalsBlocked blocked;
    ::unlink(path_.c_str());
    release_slot();
  }

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Closes the file; returns 0, or close(2)'s errno.
  int close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

  // Renames the file to `target`; from then on the object removes nothing.
  // Returns 0, or rename(2)'s errno (the file is then still removed).
  int rename_to(const std::string& target) {
    const temporary_file_detail::SignalsBlocked blocked;
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    release_slot();
    return 0;
  }

 private:
  void release_slot() {
    slot_->store(nullptr);
    slot_ = nullptr;
    // A handler that may have read the path is ending the process.
    while (temporary_file_detail::handlers_running.load() != 0) ::sched_yield();
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<const char*>* slot_ = nullptr;
};

}  // namespace ToolSupport

#endif  // TARNWICK_TOOLS_COMMON_TEMPORARY_FILE_H_

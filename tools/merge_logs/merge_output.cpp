// Where the merged log goes: the target found by following links, then
// written directly or through a temporary file beside it.

#include "tools/merge_logs/merge_output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "tools/common/tool_main.h"

namespace LogMerge {
namespace {

// The links the kernel follows before it gives up (ELOOP).
constexpr int MOST_LINKS = 40;

// `path` with every symbolic link at its end followed, a relative link's
// text taken from the link's own directory. A path that does not exist,
// a dangling link's target among them, is its own target. Throws errno
// when a link cannot be read or they loop.
std::string final_target(std::string path) {
  for (int links = 0;; ++links) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;
    }
    if (links == MOST_LINKS)
      throw std::system_error(ELOOP, std::generic_category());
    std::string text(PATH_MAX, '\0');
    const ssize_t size = ::readlink(path.c_str(), text.data(), text.size());
    if (size < 0) throw std::system_error(errno, std::generic_category());
    text.resize(static_cast<std::size_t>(size));
    const std::size_t slash = path.rfind('/');
    if (text.compare(0, 1, "/") != 0 && slash != std::string::npos) {
      text.insert(0, path, 0, slash + 1);
    }
    path = std::move(text);
  }
}

// A socket is written through a connection to it; open(2) refuses one.
int connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return errno = ENAMETOOLONG, -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    return errno = error, -1;
  }
  return fd;
}

}  // namespace

MergeOutput::MergeOutput(std::string output) : output_(std::move(output)) {
  const auto open_error = [&](int error) {
    return ToolSupport::error_naming(
        output_, std::string("could not open state sample log: ") +
                     std::strerror(error));
  };
  try {
    target_ = final_target(output_);
  } catch (const std::system_error& failure) {
    throw open_error(failure.code().value());
  }
  struct stat info {};
  const bool exists = ::stat(target_.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) throw open_error(EISDIR);
  if (exists && !S_ISREG(info.st_mode)) {
    direct_fd_ = S_ISSOCK(info.st_mode)
                     ? connect_to(target_)
                     : ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (direct_fd_ < 0) throw open_error(errno);
    return;
  }
  try {
    temporary_ =
        std::make_unique<ToolSupport::TemporaryFile>(target_, ".merging-");
  } catch (const std::system_error& failure) {
    throw open_error(failure.code().value());
  }
  if (exists) {
    // The owner first: a change of owner clears the set-user-ID and
    // set-group-ID bits that the mode then gives back.
    const int fd = temporary_->fd();
    if (::fchown(fd, info.st_uid, info.st_gid) != 0) {
      static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), info.st_gid));
    }
    static_cast<void>(::fchmod(fd, info.st_mode & 07777));
  }
}

MergeOutput::~MergeOutput() {
  if (direct_fd_ >= 0) ::close(direct_fd_);
}

int MergeOutput::fd() const {
  return temporary_ ? temporary_->fd() : direct_fd_;
}

void MergeOutput::commit() {
  const int closed =
      temporary_ ? temporary_->close() : (::close(direct_fd_) == 0 ? 0 : errno);
  direct_fd_ = -1;
  if (closed != 0) {
    throw ToolSupport::error_naming(
        output_,
        std::string("close state sample log: ") + std::strerror(closed));
  }
  if (!temporary_) return;
  const int renamed = temporary_->rename_to(target_);
  if (renamed != 0) {
    throw ToolSupport::error_naming(
        output_, std::string("could not rename the merged log: ") +
                     std::strerror(renamed));
  }
}

}  // namespace LogMerge

// Private to the tools: how every tool writes a file, so that none writes
// over its own input, leaves half an output where OUT was, or mixes two
// runs into one OUT. Not installed.
//
// An OUT that exists and is not a regular file (a device, a FIFO, a socket)
// is written as it is, and nothing is renamed: -o /dev/null discards the
// output. A symbolic link is followed to its final target, and the target is
// replaced while the link stays. A regular file, or a new one, is replaced
// by a file written beside it and renamed over it only once complete and
// closed; an existing file's mode (every bit, set-group-ID and sticky
// included), and its owner and group where this process may give them, go
// over with it. On Linux that file has no name until then (O_TMPFILE), so
// that even SIGKILL leaves nothing behind; where the filesystem cannot make
// one it is a named temporary file, removed on every way out that the
// process sees (temporary_file.h). Two runs into one OUT each rename a whole
// file: OUT ends as one complete output of one of them.

#ifndef TARNWICK_TOOLS_COMMON_OUTPUT_FILE_H_
#define TARNWICK_TOOLS_COMMON_OUTPUT_FILE_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "network/support/file_identity.h"
#include "tools/common/temporary_file.h"
#include "tools/common/tool_main.h"

namespace ToolSupport {

// Creates or truncates `path` and writes `bytes` to it, in place. Throws
// "could not open output file: " + path or "could not write output file: " +
// path. The dictionary compiler's way, which callers may rely on: the path
// is the file itself.
inline void write_output_file(const std::string& path,
                              const std::string& bytes) {
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out) throw std::runtime_error("could not open output file: " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write output file: " + path);
  // A small file sits in the stream's buffer until the close, where a full
  // disk first shows.
  out.close();
  if (!out) throw std::runtime_error("could not write output file: " + path);
}

// Throws OUTPUT + ": is the input " + INPUT for the first output that names
// the same file as an input, through symbolic and hard links alike; to be
// called before any work starts.
inline void refuse_outputs_over_inputs(const std::vector<std::string>& outputs,
                                       const std::vector<std::string>& inputs) {
  for (const std::string& output : outputs) {
    for (const std::string& input : inputs) {
      if (Network::names_same_file(output, input)) {
        std::string message = output;
        message += ": is the input ";
        message += input;
        throw std::runtime_error(message);
      }
    }
  }
}

namespace output_file_detail {

// The links the kernel follows before it gives up (ELOOP).
constexpr int MOST_LINKS = 40;

// `path` with every symbolic link at its end followed, a relative link's
// text taken from the link's own directory. A path that does not exist,
// a dangling link's target among them, is its own target. Throws errno
// when a link cannot be read or they loop.
inline std::string final_target(std::string path) {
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

// The directory of `path` and its last component.
inline std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A socket is written through a connection to it; open(2) refuses one.
inline int connect_to(const std::string& path) {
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

// The length of the random part of a temporary file's name, as mkstemp(3)
// makes it.
constexpr std::size_t RANDOM_CHARACTERS = 6;

inline std::string random_characters() {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < RANDOM_CHARACTERS; ++i) {
    text += ALPHABET[device() % (sizeof(ALPHABET) - 1)];
  }
  return text;
}

// The files beside `target` named as its temporary files are, target +
// infix + six characters.
inline std::vector<std::string> temporaries_beside(const std::string& target,
                                                   const std::string& infix) {
  const auto [dir, name] = split_path(target);
  const std::string prefix = name + infix;
  std::vector<std::string> found;
  DIR* const listing = ::opendir(dir.c_str());
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view seen(entry->d_name);
    if (seen.size() == prefix.size() + RANDOM_CHARACTERS &&
        seen.compare(0, prefix.size(), prefix) == 0) {
      found.push_back(target.substr(0, target.size() - name.size()) +
                      std::string(seen));
    }
  }
  ::closedir(listing);
  return found;
}

// Whether `fd`, a file without a name, can be given one by linkat(2)
// through /proc, which needs no privilege.
inline std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace output_file_detail

// One output of a tool, from before its first byte until it is in place.
// Thread safety: one thread owns it; the signal handlers of
// temporary_file.h may run on any thread.
class OutputFile {
 public:
  // Opens what `path` names for writing, before any work. `what` names the
  // file in messages ("state sample log", "dictionary file"); `infix` goes
  // between the target's name and six random characters in the name of a
  // temporary file (".merging-"). Throws path + ": could not open " + what +
  // ": " + strerror text (OUT is a directory, a link loops, the file beside
  // it cannot be made, a device cannot be opened). With `unnamed` false, the
  // file beside the target is always a named temporary file, as it is where
  // the filesystem cannot make an unnamed one.
  OutputFile(std::string path, std::string what, std::string infix,
             bool unnamed = true)
      : path_(std::move(path)),
        what_(std::move(what)),
        infix_(std::move(infix)) {
    using namespace output_file_detail;
    try {
      target_ = final_target(path_);
    } catch (const std::system_error& failure) {
      throw failed("could not open ", failure.code().value());
    }
    struct stat info {};
    const bool exists = ::stat(target_.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode))
      throw failed("could not open ", EISDIR);
    if (exists && !S_ISREG(info.st_mode)) {
      fd_ = S_ISSOCK(info.st_mode)
                ? connect_to(target_)
                : ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) throw failed("could not open ", errno);
      direct_ = true;
      return;
    }
    leftovers_ = temporaries_beside(target_, infix_);
    static_cast<void>(unnamed);  // where there are no unnamed files
#ifdef O_TMPFILE
    fd_ = !unnamed ? (errno = EOPNOTSUPP, -1)
                   : ::open(split_path(target_).first.c_str(),
                            O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0 && ::access(proc_path(fd_).c_str(), F_OK) != 0) {
      // No /proc to name it through: a named file instead.
      ::close(fd_);
      fd_ = -1;
      errno = EOPNOTSUPP;
    }
    // A filesystem without unnamed files says so in one of these; any other
    // error a named file would meet as well.
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw failed("could not open ", errno);
    }
    if (fd_ >= 0) return;
#endif
    try {
      named_ = std::make_unique<TemporaryFile>(target_, infix_);
    } catch (const std::system_error& failure) {
      throw failed("could not open ", failure.code().value());
    }
    fd_ = named_->fd();
  }

  // Closes what is still open; a file not yet in place goes.
  ~OutputFile() {
    if (!named_ && fd_ >= 0) ::close(fd_);
  }

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Where the output is written.
  int fd() const { return fd_; }
  // The path as given: what messages name.
  const std::string& path() const { return path_; }
  // Files beside the target named as this tool's temporary files, found
  // when it was opened: what a run that was killed, or another run at work
  // into the same OUT, left there.
  const std::vector<std::string>& leftovers() const { return leftovers_; }

  // Writes all of `bytes`. Throws path + ": write " + what + ": " + strerror
  // text (EFBIG's for a file-size limit).
  void write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw failed("write ", written < 0 ? errno : EIO);
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // Puts what was written in place: gives it the old file's mode and owner,
  // closes it, and only then renames it over the target. Throws path + ":
  // close " + what + ": " or path + ": could not rename " + what + ": " +
  // strerror text; the target is then as it was.
  void commit() {
    if (direct_) {
      const int fd = std::exchange(fd_, -1);
      if (::close(fd) != 0) throw failed("close ", errno);
      return;
    }
    keep_mode_and_owner();
    if (named_) {
      const int closed = named_->close();
      fd_ = -1;
      if (closed != 0) throw failed("close ", closed);
      const int renamed = named_->rename_to(target_);
      if (renamed != 0) throw failed("could not rename ", renamed);
      return;
    }
    // A name for the unnamed file, beside the target, for as long as the
    // rename takes; no signal that removes temporary files comes between,
    // and a SIGKILL there leaves the name for a later run to warn of.
    const temporary_file_detail::SignalsBlocked blocked;
    std::string name;
    int linked = EEXIST;
    for (int tries = 0; linked == EEXIST && tries < 100; ++tries) {
      name = target_ + infix_ + output_file_detail::random_characters();
      linked = link_to(name);
    }
    const int fd = std::exchange(fd_, -1);
    if (linked != 0) {
      ::close(fd);
      throw failed("could not rename ", linked);
    }
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlink(name.c_str());
      throw failed("close ", error);
    }
    if (::rename(name.c_str(), target_.c_str()) != 0) {
      const int error = errno;
      ::unlink(name.c_str());
      throw failed("could not rename ", error);
    }
  }

 private:
  std::runtime_error failed(const char* doing, int error) const {
    return error_naming(path_, doing + what_ + ": " + std::strerror(error));
  }

  // The owner first: a change of owner clears the set-user-ID and
  // set-group-ID bits that the mode then gives back, and so does a write by
  // a process without CAP_FSETID, so both come after the last write.
  void keep_mode_and_owner() const {
    struct stat info {};
    if (::stat(target_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (::fchown(fd_, info.st_uid, info.st_gid) != 0) {
      static_cast<void>(::fchown(fd_, static_cast<uid_t>(-1), info.st_gid));
    }
    static_cast<void>(::fchmod(fd_, info.st_mode & 07777));
  }

  // Returns 0, or linkat(2)'s errno.
  int link_to(const std::string& name) const {
    if (::linkat(AT_FDCWD, output_file_detail::proc_path(fd_).c_str(), AT_FDCWD,
                 name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return 0;
    }
    const int error = errno;
#ifdef AT_EMPTY_PATH
    if (error != EEXIST &&
        ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
      return 0;
    }
#endif
    return error;
  }

  const std::string path_;
  const std::string what_;
  const std::string infix_;
  std::string target_;  // with every symbolic link followed
  std::vector<std::string> leftovers_;
  std::unique_ptr<TemporaryFile> named_;
  int fd_ = -1;
  bool direct_ = false;  // OUT itself, which is not a regular file
};

// One warning line per file that output.leftovers() found:
// "PROGRAM: warning: TEMPORARY: temporary file of another run into OUT,
// killed or still running; left as it is".
inline void warn_of_leftovers(const char* program, const OutputFile& output) {
  for (const std::string& leftover : output.leftovers()) {
    std::cerr << program << ": warning: " << leftover
              << ": temporary file of another run into " << output.path()
              << ", killed or still running; left as it is\n";
  }
}

}  // namespace ToolSupport

#endif  // TARNWICK_TOOLS_COMMON_OUTPUT_FILE_H_

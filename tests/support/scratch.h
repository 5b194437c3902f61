// Scratch directories and plain file I/O that does not go through the
// library, for the tests, the benchmarks and the fuzz harnesses.

#ifndef TARNWICK_TESTS_SUPPORT_SCRATCH_H_
#define TARNWICK_TESTS_SUPPORT_SCRATCH_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarnwick_test {

// A fresh directory named `prefix` plus a unique suffix under `parent` (the
// system's temporary directory, $TMPDIR else /tmp, unless given), removed
// with all it holds when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent =
                       std::filesystem::temp_directory_path(),
                   const std::string& prefix = "tarnwick-test") {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(),
                              "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::string path_;
};

// Where to put a TempDir that takes many small files: /dev/shm, in memory,
// when it can be written, else the system's temporary directory.
inline std::filesystem::path memory_temp_parent() {
  struct stat info {};
  if (::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) &&
      ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("could not write " + path);
}

// The whole file: one read of the size that fstat gives, then reads to the
// end, which a file of unknown size takes in blocks. Lean enough to be the
// file read of a benchmark's baseline.
inline std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  std::string bytes;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.resize(static_cast<std::size_t>(info.st_size));
  }
  std::size_t got = 0;
  char block[4096];
  for (;;) {
    const bool full = got == bytes.size();
    char* into = full ? block : bytes.data() + got;
    const ssize_t n =
        ::read(fd, into, full ? sizeof(block) : bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    if (full) bytes.append(block, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Whether anything stands at `path`, a dangling symbolic link included.
inline bool file_exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(
      std::filesystem::symlink_status(path, ignored));
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_SCRATCH_H_

// Reading files: whole, into one allocation, or piece by piece.

#include "network/internal/file_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "network/error.h"
#include "network/file_bytes.h"
#include "network/internal/memory_pages.h"

namespace Network {
namespace {

// Reads into `into` until `size` bytes are there or the file ends; returns
// the number of bytes read, or -1 on a read error.
ssize_t read_up_to(int fd, char* into, std::size_t size) {
  std::size_t held = 0;
  while (held < size) {
    const ssize_t got = ::read(fd, into + held, size - held);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(held);
}

// Opens `path` for reading, or throws "could not open file: " + path. The
// platform would stop at an embedded NUL and open a shorter path.
FileDescriptor open_for_reading(const std::string& path) {
  const int fd = path.find('\0') != std::string::npos
                     ? -1
                     : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw Error(ErrorKind::FileAccess, "could not open file: " + path);
  return FileDescriptor(fd);
}

// A regular file's size, or 0 for anything whose size says nothing of how
// much there is to read (pipes, devices, empty files).
std::size_t regular_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    return static_cast<std::size_t>(info.st_size);
  }
  return 0;
}

// Giving pages back costs a system call; below this it is not worth one.
constexpr std::size_t RELEASE_STEP = std::size_t{1} << 20;

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::string read_file_bytes(const std::string& path) {
  const FileDescriptor file = open_for_reading(path);
  const std::size_t expected = regular_file_size(file.get());
  // A regular file is read into one allocation of its size. Then, and for
  // pipes, devices and files that grow meanwhile, reading goes on in blocks
  // until the platform reports the end.
  std::string bytes(expected, '\0');
  ssize_t got = read_up_to(file.get(), bytes.data(), bytes.size());
  if (got >= 0) bytes.resize(static_cast<std::size_t>(got));
  if (got == static_cast<ssize_t>(expected)) {
    char block[1 << 16];
    while ((got = read_up_to(file.get(), block, sizeof(block))) > 0) {
      bytes.append(block, static_cast<std::size_t>(got));
    }
  }
  if (got < 0)
    throw Error(ErrorKind::FileAccess, "could not read file: " + path);
  return bytes;
}

FileBytes::FileBytes(const std::string& path) {
  const FileDescriptor file = open_for_reading(path);
  std::size_t capacity = regular_file_size(file.get());
  if (capacity == 0) capacity = std::size_t{1} << 16;
  // One allocation of a regular file's size; pipes, devices and files that
  // grow meanwhile go on in doubling steps.
  if (!resize_block(data_, capacity)) throw std::bad_alloc();
  prefault_pages(data_.get(), capacity);
  for (;;) {
    ssize_t got = read_up_to(file.get(), data_.get() + size_, capacity - size_);
    if (got < 0) break;
    size_ += static_cast<std::size_t>(got);
    if (size_ < capacity) return;
    char block[1 << 16];
    got = read_up_to(file.get(), block, sizeof(block));
    if (got == 0) return;
    if (got < 0) break;
    if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
    capacity = std::max(capacity * 2, size_ + static_cast<std::size_t>(got));
    if (!resize_block(data_, capacity)) throw std::bad_alloc();
    std::memcpy(data_.get() + size_, block, static_cast<std::size_t>(got));
    size_ += static_cast<std::size_t>(got);
  }
  throw Error(ErrorKind::FileAccess, "could not read file: " + path);
}

void FileBytes::release_before(std::size_t offset) {
  if (offset < released_ + RELEASE_STEP) return;
  // Only whole pages inside the allocation, which nothing reads again.
  released_ += release_pages(data_.get() + released_, offset - released_);
}

FilePieces::FilePieces(const std::string& path)
    : path_(path), file_(open_for_reading(path)) {
#ifdef POSIX_FADV_SEQUENTIAL
  static_cast<void>(::posix_fadvise(file_.get(), 0, 0, POSIX_FADV_SEQUENTIAL));
#endif
}

std::size_t FilePieces::read(char* into, std::size_t size) {
  const ssize_t got = read_up_to(file_.get(), into, size);
  if (got < 0)
    throw Error(ErrorKind::FileAccess, "could not read file: " + path_);
  return static_cast<std::size_t>(got);
}

}  // namespace Network

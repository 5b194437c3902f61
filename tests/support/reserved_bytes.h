// Address space for a sample larger than any test can allocate: a mapping of
// `size` bytes of which only the first `readable` (rounded up to whole
// pages) may be touched. A size check that runs before its sample is read
// passes; code that reads one byte past the readable part dies of SIGSEGV.

#ifndef TARNWICK_TESTS_SUPPORT_RESERVED_BYTES_H_
#define TARNWICK_TESTS_SUPPORT_RESERVED_BYTES_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace tarnwick_test {

class ReservedBytes {
 public:
  explicit ReservedBytes(std::size_t size, std::size_t readable = 0)
      : size_(size),
        at_(::mmap(nullptr, size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
    if (at_ != MAP_FAILED && readable != 0 &&
        ::mprotect(at_, readable, PROT_READ | PROT_WRITE) != 0) {
      ::munmap(at_, size_);
      at_ = MAP_FAILED;
    }
  }
  ~ReservedBytes() {
    if (at_ != MAP_FAILED) ::munmap(at_, size_);
  }
  ReservedBytes(const ReservedBytes&) = delete;
  ReservedBytes& operator=(const ReservedBytes&) = delete;

  // False when the system would not reserve the space: the test skips.
  bool mapped() const { return at_ != MAP_FAILED; }
  char* data() const { return static_cast<char*>(at_); }
  std::string_view view() const { return {data(), size_}; }

  static std::size_t page_size() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }

 private:
  std::size_t size_;
  void* at_;
};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_RESERVED_BYTES_H_

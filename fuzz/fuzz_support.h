// Helpers of the fuzz harnesses: the library reads whole files, so each input
// goes to a scratch file first. What a read should give is the log oracle's
// (tests/support/log_oracle.h).

#ifndef TARNWICK_FUZZ_FUZZ_SUPPORT_H_
#define TARNWICK_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/scratch.h"

namespace FuzzSupport {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// One file per harness process, in a scratch directory of its own, in memory
// when /dev/shm can take it.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) : path_(dir_.file(name)) {}

  const std::string& path() const { return path_; }

  void write(const void* data, std::size_t size) const {
    tarnwick_test::write_file(
        path_, std::string(static_cast<const char*>(data), size));
  }

 private:
  const tarnwick_test::TempDir dir_{tarnwick_test::memory_temp_parent(),
                                    "tarnwick-fuzz"};
  const std::string path_;
};

}  // namespace FuzzSupport

#endif  // TARNWICK_FUZZ_FUZZ_SUPPORT_H_

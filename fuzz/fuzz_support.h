// Helpers of the fuzz harnesses: the library reads whole files, so each input
// goes to a scratch file first. What a read should give is the log oracle's
// (tests/support/log_oracle.h).

#ifndef TARNWICK_FUZZ_FUZZ_SUPPORT_H_
#define TARNWICK_FUZZ_FUZZ_SUPPORT_H_

#include <zstd_errors.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "network/error.h"
#include "tests/support/scratch.h"

namespace FuzzSupport {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// Fails unless `error` has the kind `expected`. The harnesses branch on a
// failure's kind; its message they check apart, against the oracles.
inline void expect_kind(const Network::Error& error,
                        Network::ErrorKind expected) {
  if (error.kind() != expected) {
    fail(std::string("kind ") + Network::error_kind_name(error.kind()) +
         ", not " + Network::error_kind_name(expected) +
         ", for: " + error.what());
  }
}

// The kind of a failure of the log and dictionary file readers, whose
// message has the fixed part `fixed` (ReaderMessages::classify), as the
// headers give it: a file that cannot be opened or read, zstd without
// memory, or else a corrupt or truncated file.
inline Network::ErrorKind reader_kind(const std::string& message,
                                      const std::string& fixed) {
  if (fixed == "could not open file: " || fixed == "could not read file: ") {
    return Network::ErrorKind::FileAccess;
  }
  const std::string no_memory =
      ZSTD_getErrorString(ZSTD_error_memory_allocation);
  if (fixed.compare(0, 19, "could not allocate ") == 0 ||
      message == fixed + no_memory) {
    return Network::ErrorKind::OutOfMemory;
  }
  return Network::ErrorKind::CorruptLog;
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

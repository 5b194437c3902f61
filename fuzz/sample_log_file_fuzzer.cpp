// Arbitrary file bytes as a state sample log: the read ends in samples, one of
// the reader's messages or std::bad_alloc, and the samples or the message are
// exactly those of the log oracle, which decodes with zstd itself.

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "network/state_samples.h"
#include "tests/support/log_oracle.h"
#include "tests/support/reader_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const FuzzSupport::ScratchFile file("sample-log-file");
  file.write(data, size);
  tarnwick_test::oracle::Outcome got;
  try {
    got.samples = Network::read_state_sample_file(file.path());
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const Network::Error& error) {
    const std::string fixed =
        ReaderMessages::classify(error.what(), "sample file", file.path());
    if (fixed.empty()) {
      FuzzSupport::fail(std::string("unexpected message: ") + error.what());
    }
    FuzzSupport::expect_kind(error,
                             FuzzSupport::reader_kind(error.what(), fixed));
    got.error = error.what();
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (got != tarnwick_test::oracle::read_log(bytes)) {
    FuzzSupport::fail("read differs from the log oracle's");
  }
  return 0;
}

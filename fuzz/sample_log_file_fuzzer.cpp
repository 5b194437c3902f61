// Arbitrary file bytes as a state sample log: the read ends in samples, one of
// the reader's messages or std::bad_alloc; when it succeeds on frames that
// record their sizes, the samples are those of zstd's own decoding.

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/reader_messages.h"
#include "network/state_samples.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const FuzzSupport::ScratchFile file("sample-log-file");
  file.write(data, size);
  std::vector<std::string> samples;
  try {
    samples = Network::read_state_sample_file(file.path());
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::runtime_error& error) {
    if (ReaderMessages::classify(error.what(), "sample file", file.path())
            .empty()) {
      FuzzSupport::fail(std::string("unexpected message: ") + error.what());
    }
    return 0;
  }
  const auto content = FuzzSupport::decompress_frames(
      std::string(reinterpret_cast<const char*>(data), size));
  if (content) {
    const FuzzSupport::ParseResult expected =
        FuzzSupport::parse_log_content(*content, 0);
    if (expected != FuzzSupport::ParseResult(samples)) {
      FuzzSupport::fail("samples differ from zstd's own decoding");
    }
  }
  return 0;
}

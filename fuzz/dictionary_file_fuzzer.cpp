// Arbitrary file bytes as a dictionary file: a file without the zstd frame
// magic comes back unchanged; one with it ends in the decoded frames, one of
// the loader's messages or std::bad_alloc, and the dictionary or the message
// is exactly the log oracle's, which decodes with zstd itself.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "network/state_samples.h"
#include "tests/support/log_oracle.h"
#include "tests/support/reader_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const FuzzSupport::ScratchFile file("dictionary-file");
  static const unsigned char frame_magic[] = {0x28, 0xB5, 0x2F, 0xFD};
  file.write(data, size);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const bool packed = size >= sizeof(frame_magic) &&
                      std::memcmp(data, frame_magic, sizeof(frame_magic)) == 0;
  tarnwick_test::oracle::Outcome got;
  try {
    got.samples = {Network::read_state_dictionary_file(file.path())};
  } catch (const std::bad_alloc&) {
    if (!packed) FuzzSupport::fail("a raw file ran out of memory");
    return 0;
  } catch (const Network::Error& error) {
    const std::string fixed =
        ReaderMessages::classify(error.what(), "dictionary file", file.path());
    if (!packed || fixed.empty()) {
      FuzzSupport::fail(std::string("unexpected message: ") + error.what());
    }
    FuzzSupport::expect_kind(error,
                             FuzzSupport::reader_kind(error.what(), fixed));
    got.error = error.what();
  }
  if (!packed && got.samples != std::vector<std::string>{bytes}) {
    FuzzSupport::fail("a raw file came back changed");
  }
  if (got != tarnwick_test::oracle::read_dictionary(bytes)) {
    FuzzSupport::fail("dictionary differs from the log oracle's");
  }
  return 0;
}

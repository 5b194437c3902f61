// Arbitrary file bytes as a dictionary file: a file without the zstd frame
// magic comes back unchanged; one with it ends in the decoded frames, one of
// the loader's messages or std::bad_alloc, and a success agrees with zstd's
// own decoding wherever the frames record their sizes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/reader_messages.h"
#include "network/state_samples.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const FuzzSupport::ScratchFile file("dictionary-file");
  static const unsigned char frame_magic[] = {0x28, 0xB5, 0x2F, 0xFD};
  file.write(data, size);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const bool packed = size >= sizeof(frame_magic) &&
                      std::memcmp(data, frame_magic, sizeof(frame_magic)) == 0;
  std::string dictionary;
  try {
    dictionary = Network::read_state_dictionary_file(file.path());
  } catch (const std::bad_alloc&) {
    if (!packed) FuzzSupport::fail("a raw file ran out of memory");
    return 0;
  } catch (const std::runtime_error& error) {
    if (!packed ||
        ReaderMessages::classify(error.what(), "dictionary file", file.path())
            .empty()) {
      FuzzSupport::fail(std::string("unexpected message: ") + error.what());
    }
    return 0;
  }
  if (!packed) {
    if (dictionary != bytes) FuzzSupport::fail("a raw file came back changed");
    return 0;
  }
  const auto content = FuzzSupport::decompress_frames(bytes);
  if (content && *content != dictionary) {
    FuzzSupport::fail("dictionary differs from zstd's own decoding");
  }
  return 0;
}

// A fuzzed minimum size and list of samples, written with StateSampleWriter
// and read back: exactly the samples of at least the minimum size, in order.
//
// Input: two bytes of settings (the minimum, 0 to 511, from the first byte and
// bit 0 of the second; bit 1 of the second: end the log by destruction rather
// than close), then samples, each a two-byte little-endian length (modulo
// 1024, cut to what is left) and its bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "network/state_samples.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const FuzzSupport::ScratchFile file("writer-round-trip");
  if (size < 2) return 0;
  const std::size_t min_size = data[0] | (data[1] & 1u) << 8;
  const bool by_destruction = (data[1] & 2u) != 0;
  std::vector<std::string> samples;
  for (std::size_t at = 2; at + 2 <= size;) {
    std::size_t length = (data[at] | std::size_t{data[at + 1]} << 8) % 1024;
    at += 2;
    if (length > size - at) length = size - at;
    samples.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }

  std::vector<std::string> expected;
  {
    Network::StateSampleWriter writer(file.path(), min_size);
    for (const std::string& sample : samples) {
      writer.write_record(sample);
      if (sample.size() >= min_size) expected.push_back(sample);
    }
    if (!by_destruction) writer.close();
  }
  if (Network::read_state_sample_file(file.path()) != expected) {
    FuzzSupport::fail("samples read back differ from those written");
  }
  return 0;
}

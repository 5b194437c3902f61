// Reading state sample logs: the magic and the record parser.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/file_input.h"
#include "network/state_sample_format.h"
#include "network/state_samples.h"

namespace Network {
namespace {

std::uint32_t read_big_endian_32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(b[0]) << 24 |
         static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 |
         static_cast<std::uint32_t>(b[3]);
}

}  // namespace

std::vector<std::string> read_state_sample_file(const std::string& path,
                                                std::uint64_t max_samples) {
  // The file's bytes are released as soon as they are decoded.
  const std::string content =
      decompress_zstd_stream(read_file_bytes(path), "sample file");
  if (content.size() < SAMPLE_MAGIC_SIZE ||
      std::memcmp(content.data(), SAMPLE_MAGIC, SAMPLE_MAGIC_SIZE) != 0) {
    throw std::runtime_error("bad state sample file magic");
  }
  std::vector<std::string> samples;
  std::uint64_t position = SAMPLE_MAGIC_SIZE;
  const std::uint64_t length = content.size();
  while (position < length) {
    if (max_samples != 0 && samples.size() >= max_samples) break;
    if (position + RECORD_LENGTH_SIZE > length) {
      throw std::runtime_error("truncated state sample record");
    }
    const std::uint64_t payload = read_big_endian_32(content.data() + position);
    const std::uint64_t end = position + RECORD_LENGTH_SIZE + payload;
    if (end > length) throw std::runtime_error("truncated state sample record");
    samples.emplace_back(content.data() + position + RECORD_LENGTH_SIZE,
                         static_cast<std::size_t>(payload));
    position = end;
  }
  return samples;
}

StateSampleBuffer read_state_sample_buffer(const std::string& path,
                                           std::uint64_t max_samples) {
  StateSampleBuffer buffer;
  for (const std::string& sample : read_state_sample_file(path, max_samples)) {
    buffer.append(sample);
  }
  return buffer;
}

}  // namespace Network

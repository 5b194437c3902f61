#include "bench/naive_readers.h"

#include <zstd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "bench/record_framing.h"

namespace TarnwickBench {

std::string naive_read(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) throw std::runtime_error("could not open file: " + path);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

std::vector<std::string> naive_read_state_sample_file(const std::string& path) {
  const std::string compressed = naive_read(path);
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> context(
      ZSTD_createDStream(), ZSTD_freeDStream);
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  std::string content;
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  std::size_t code = 0;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    code = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(code)) throw std::runtime_error(ZSTD_getErrorName(code));
    content.append(buffer.data(), output.pos);
  }
  if (code != 0) throw std::runtime_error("truncated");
  std::vector<std::string> samples;
  std::size_t position = LOG_MAGIC_SIZE;
  while (position < content.size()) {
    const std::size_t length = record_length(content.data() + position);
    samples.emplace_back(content.data() + position + RECORD_PREFIX_SIZE,
                         length);
    position += RECORD_PREFIX_SIZE + length;
  }
  return samples;
}

}  // namespace TarnwickBench

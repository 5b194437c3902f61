// Helpers shared by the tests: state sample log contents, and zstd frames and
// dictionaries made (and decoded) with libzstd itself so that no test
// hard-codes compressed bytes. Scratch directories, plain file I/O and the
// samples, which the benchmarks and fuzz harnesses share, come from
// tests/support/; the process runner is tests/process.h.

#ifndef TARNWICK_TESTS_TEST_SUPPORT_H_
#define TARNWICK_TESTS_TEST_SUPPORT_H_

#include <zdict.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/samples.h"
#include "tests/support/scratch.h"

namespace tarnwick_test {

// What error_of returns for a call that throws nothing.
inline const std::string NO_ERROR = "<no error>";

// The message of the std::runtime_error that `call` throws, or NO_ERROR.
template <typename Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return NO_ERROR;
}

inline std::string random_bytes(std::size_t size, std::uint_fast32_t seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(engine() & 0xFF);
  return bytes;
}

// ---- State sample log content ----

inline const std::string LOG_MAGIC("MSMP1\0", 6);

inline std::string record(const std::string& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes += static_cast<char>(size >> shift & 0xFF);
  }
  return bytes + payload;
}

inline std::string log_content(const std::vector<std::string>& samples) {
  std::string content = LOG_MAGIC;
  for (const std::string& sample : samples) content += record(sample);
  return content;
}

// ---- zstd, through libzstd ----

inline std::string zstd_frame(const std::string& content,
                              int level = ZSTD_defaultCLevel()) {
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const std::size_t code = ZSTD_compress(frame.data(), frame.size(),
                                         content.data(), content.size(), level);
  if (ZSTD_isError(code)) throw std::runtime_error(ZSTD_getErrorName(code));
  frame.resize(code);
  return frame;
}

// One frame per piece of `content`, cut at each offset of `cuts` (ascending).
inline std::string zstd_frames(const std::string& content,
                               const std::vector<std::size_t>& cuts,
                               int level = ZSTD_defaultCLevel()) {
  std::string frames;
  std::size_t start = 0;
  for (const std::size_t cut : cuts) {
    frames += zstd_frame(content.substr(start, cut - start), level);
    start = cut;
  }
  return frames + zstd_frame(content.substr(start), level);
}

// What zstd's trainer makes of the non-empty samples, called directly: the
// dictionary, or the trainer's error name.
struct Trained {
  std::string dictionary;
  std::string error;
};

inline Trained train_with_zdict(const std::vector<std::string>& samples,
                                std::size_t capacity) {
  std::string joined;
  std::vector<std::size_t> sizes;
  for (const std::string& sample : samples) {
    if (sample.empty()) continue;
    joined += sample;
    sizes.push_back(sample.size());
  }
  Trained result;
  result.dictionary.assign(capacity, '\0');
  const std::size_t code =
      ZDICT_trainFromBuffer(result.dictionary.data(), capacity, joined.data(),
                            sizes.data(), static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(code)) {
    result.error = ZDICT_getErrorName(code);
    result.dictionary.clear();
  } else {
    result.dictionary.resize(code);
  }
  return result;
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// `content` through the streaming compressor at `level`, the output of every
// call kept until `end` is done.
inline std::string streamed_zstd(const std::string& content,
                                 ZSTD_EndDirective end,
                                 int level = ZSTD_defaultCLevel()) {
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  const std::size_t set =
      ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(set)) throw std::runtime_error(ZSTD_getErrorName(set));
  std::string frame;
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  std::size_t remaining = 0;
  do {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    remaining = ZSTD_compressStream2(context.get(), &output, &input, end);
    if (ZSTD_isError(remaining)) {
      throw std::runtime_error(ZSTD_getErrorName(remaining));
    }
    frame.append(buffer.data(), output.pos);
  } while (remaining != 0);
  return frame;
}

// A whole frame made by the streaming API, whose header records no content
// size.
inline std::string streamed_zstd_frame(const std::string& content,
                                       int level = ZSTD_defaultCLevel()) {
  return streamed_zstd(content, ZSTD_e_end, level);
}

// A frame whose content is all flushed out but which is never ended, as a
// writer leaves it when it is not closed.
inline std::string unended_zstd_frame(const std::string& content) {
  return streamed_zstd(content, ZSTD_e_flush);
}

// A skippable frame: magic 0x184D2A50 + variant, little-endian payload size.
inline std::string skippable_frame(const std::string& payload,
                                   unsigned variant = 0) {
  std::string frame;
  const std::uint32_t fields[] = {ZSTD_MAGIC_SKIPPABLE_START + variant,
                                  static_cast<std::uint32_t>(payload.size())};
  for (const std::uint32_t field : fields) {
    for (int shift = 0; shift < 32; shift += 8) {
      frame += static_cast<char>(field >> shift & 0xFF);
    }
  }
  return frame + payload;
}

struct ZstdStream {
  std::string content;  // everything decoded before any error
  bool complete = false;
  std::string error;  // ZSTD_getErrorName of the first error, else empty
};

// Decodes `bytes` with libzstd's streaming decoder until they are used up or
// it reports an error; complete when the last call reported a finished frame.
inline ZstdStream decode_zstd_stream(const std::string& bytes) {
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  ZstdStream result;
  result.complete = bytes.empty();
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const std::size_t code =
        ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(code)) {
      result.error = ZSTD_getErrorName(code);
      break;
    }
    result.content.append(buffer.data(), output.pos);
    result.complete = code == 0;
  }
  return result;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_TEST_SUPPORT_H_

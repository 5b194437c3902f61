// zstd frames and dictionaries made with libzstd itself, so that no test
// hard-codes compressed bytes: one-shot and streamed frames, frames never
// ended, skippable frames, and what zstd's trainer makes of some samples.
// Decoding is the log oracle's (log_oracle.h).

#ifndef TARNWICK_TESTS_SUPPORT_ZSTD_H_
#define TARNWICK_TESTS_SUPPORT_ZSTD_H_

#include <zdict.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/samples.h"

namespace tarnwick_test {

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

// zstd's 8 KiB dictionary of training_samples(), trained once per program:
// its id takes 4 bytes in a frame header, as nearly every trained id does.
inline const std::string& trained_test_dictionary() {
  static const std::string dictionary = [] {
    const Trained trained = train_with_zdict(training_samples(), 8192);
    if (!trained.error.empty()) throw std::runtime_error(trained.error);
    return trained.dictionary;
  }();
  return dictionary;
}

// The owners of zstd's contexts and digested dictionaries, for tests, fuzzers
// and benchmarks alike.
struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
struct CDictFree {
  void operator()(ZSTD_CDict* dictionary) const { ZSTD_freeCDict(dictionary); }
};
struct DDictFree {
  void operator()(ZSTD_DDict* dictionary) const { ZSTD_freeDDict(dictionary); }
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

// Frames whose joined content is `prefix` and then `zeros` zero bytes, made
// of one zero frame repeated so that building them stays cheap.
inline std::string zstd_frames_with_zeros(const std::string& prefix,
                                          std::uint64_t zeros) {
  constexpr std::size_t CHUNK = 8 << 20;
  const std::string zero_frame = zstd_frame(std::string(CHUNK, '\0'), 1);
  std::string frames = prefix.empty() ? "" : zstd_frame(prefix, 1);
  for (std::uint64_t done = 0; done < zeros; done += CHUNK) {
    frames += zero_frame;
  }
  return frames;
}

// A frame made on zstd's workers with jobs of `job_size` bytes (0: the
// level's own), the content fed without an end so that the header records
// no size, then ended: the same bytes for any number of workers.
inline std::string multithreaded_zstd_frame(const std::string& content,
                                            int job_size) {
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  for (const std::pair<ZSTD_cParameter, int>& setting :
       {std::pair<ZSTD_cParameter, int>{ZSTD_c_nbWorkers, 1},
        {ZSTD_c_jobSize, job_size}}) {
    const std::size_t set =
        ZSTD_CCtx_setParameter(context.get(), setting.first, setting.second);
    if (ZSTD_isError(set)) throw std::runtime_error(ZSTD_getErrorName(set));
  }
  std::string frame;
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  for (const ZSTD_EndDirective directive : {ZSTD_e_continue, ZSTD_e_end}) {
    std::size_t remaining = 0;
    do {
      ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
      remaining =
          ZSTD_compressStream2(context.get(), &output, &input, directive);
      if (ZSTD_isError(remaining)) {
        throw std::runtime_error(ZSTD_getErrorName(remaining));
      }
      frame.append(buffer.data(), output.pos);
    } while (directive == ZSTD_e_continue ? input.pos < input.size
                                          : remaining != 0);
  }
  return frame;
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

// The sizes of the state packets of `samples`, made with plain zstd: the
// dictionary digested at the level, each frame without checksum and
// dictionary id, with its content size, less its 4-byte magic.
template <typename Samples>
std::vector<std::uint64_t> plain_packet_sizes(const std::string& dictionary,
                                              int level,
                                              const Samples& samples) {
  const std::unique_ptr<ZSTD_CDict, CDictFree> digested(
      ZSTD_createCDict(dictionary.data(), dictionary.size(), level));
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (!digested || !context) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_dictIDFlag, 0);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_refCDict(context.get(), digested.get());
  std::vector<std::uint64_t> sizes;
  std::string frame;
  for (const auto& sample : samples) {
    frame.resize(ZSTD_compressBound(sample.size()));
    const std::size_t size =
        ZSTD_compress2(context.get(), frame.data(), frame.size(), sample.data(),
                       sample.size());
    if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
    sizes.push_back(size - 4);
  }
  return sizes;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_ZSTD_H_

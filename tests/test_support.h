// Helpers shared by the tests: scratch directories, plain file I/O that does
// not go through the library, state sample log contents, and zstd frames and
// dictionaries made (and decoded) with libzstd itself so that no test
// hard-codes compressed bytes.

#ifndef TARNWICK_TESTS_TEST_SUPPORT_H_
#define TARNWICK_TESTS_TEST_SUPPORT_H_

#include <zdict.h>
#include <zstd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tarnwick_test {

// A fresh directory under `parent` (the system's temporary directory unless
// given), removed with all it holds when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent =
                       std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / "tarnwick-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(),
                              "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("could not write " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + path);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Whether anything stands at `path`, a dangling symbolic link included.
inline bool file_exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(
      std::filesystem::symlink_status(path, ignored));
}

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

// Samples that look like serialized game state: enough, and alike enough,
// for zstd's trainer to accept them at any usual capacity.
inline std::vector<std::string> training_samples() {
  static const char* const fields[] = {"player", "position", "velocity",
                                       "health", "ammo",     "team",
                                       "score",  "yaw",      "pitch"};
  std::mt19937 engine(1234);
  std::vector<std::string> samples;
  for (int tick = 0; tick < 400; ++tick) {
    std::string sample = "{\"tick\":" + std::to_string(tick);
    const auto count = 4 + engine() % 12;
    for (std::uint_fast32_t field = 0; field < count; ++field) {
      sample += ",\"";
      sample += fields[engine() % std::size(fields)];
      sample += "\":" + std::to_string(engine() % 100000);
    }
    samples.push_back(sample + "}");
  }
  return samples;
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

// A frame whose content is all flushed out but which is never ended, as a
// writer leaves it when it is not closed.
inline std::string unended_zstd_frame(const std::string& content) {
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  std::string frame;
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  std::size_t remaining = 0;
  do {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    remaining =
        ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_flush);
    if (ZSTD_isError(remaining)) {
      throw std::runtime_error(ZSTD_getErrorName(remaining));
    }
    frame.append(buffer.data(), output.pos);
  } while (remaining != 0);
  return frame;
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

// The one oracle of the state sample log format, for the tests, the benchmarks
// and the fuzz harnesses: the byte layout of a log's content, and what the
// library's readers, its dictionary loader and its recovery must make of any
// bytes. Independent of the library by design: it decodes with libzstd's
// streaming decoder itself and splits the records itself, in the order of
// checks that docs/state_sample_log_format.md gives, so that a fault in the
// library's decoding or splitting cannot hide in its own expectations.

#ifndef TARNWICK_TESTS_SUPPORT_LOG_ORACLE_H_
#define TARNWICK_TESTS_SUPPORT_LOG_ORACLE_H_

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/zstd.h"

namespace tarnwick_test {

// ---- The content's layout ----

// The six bytes that open the content, NUL included.
inline const std::string LOG_MAGIC("MSMP1\0", 6);
// Each record: a 4-byte big-endian payload length, then the payload.
constexpr std::size_t RECORD_PREFIX_SIZE = 4;

// The payload length that the prefix at `prefix` gives.
inline std::size_t record_length(const char* prefix) {
  const auto* b = reinterpret_cast<const unsigned char*>(prefix);
  return std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 |
         std::size_t{b[2]} << 8 | std::size_t{b[3]};
}

inline void append_record(std::string& out, std::string_view payload) {
  const std::size_t size = payload.size();
  const char prefix[RECORD_PREFIX_SIZE] = {static_cast<char>(size >> 24 & 0xFF),
                                           static_cast<char>(size >> 16 & 0xFF),
                                           static_cast<char>(size >> 8 & 0xFF),
                                           static_cast<char>(size & 0xFF)};
  out.append(prefix, sizeof(prefix));
  out.append(payload.data(), payload.size());
}

inline std::string record(std::string_view payload) {
  std::string bytes;
  append_record(bytes, payload);
  return bytes;
}

inline std::string log_content(const std::vector<std::string>& samples) {
  std::string content = LOG_MAGIC;
  for (const std::string& sample : samples) append_record(content, sample);
  return content;
}

// ---- zstd, decoded by libzstd ----

struct ZstdStream {
  std::string content;  // everything decoded before any error
  bool complete = false;
  std::string error;  // ZSTD_getErrorName of the first error, else empty
  // The input taken up to the last call that delivered content or ended a
  // frame: where the bytes the decoder refused begin, after an error.
  std::size_t used = 0;
};

// Decodes `bytes` with libzstd's streaming decoder until they are used up or
// it reports an error; complete when the last call reported a finished frame.
// `feed` bytes at most are handed over per call (0: all at once); the output
// of a call that fails is lost, so a smaller feed keeps more of what decodes
// before a damaged block. Bytes cut inside a frame give what the decoder
// still holds.
inline ZstdStream decode_zstd_stream(std::string_view bytes,
                                     std::size_t feed = 0) {
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();
  ZstdStream result;
  result.complete = bytes.empty();
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  std::size_t at = 0;
  // One call; the bytes it decoded, or none when it failed.
  const auto step = [&](std::size_t end, std::string* error) {
    ZSTD_inBuffer input{bytes.data(), end, at};
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const std::size_t code =
        ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(code)) {
      if (error != nullptr) *error = ZSTD_getErrorName(code);
      return std::size_t{0};
    }
    result.content.append(buffer.data(), output.pos);
    result.complete = code == 0;
    at = input.pos;
    if (output.pos != 0 || code == 0) result.used = at;
    return output.pos;
  };
  while (at < bytes.size() && result.error.empty()) {
    step(feed == 0 ? bytes.size() : std::min(bytes.size(), at + feed),
         &result.error);
  }
  // All handed over but the frame unfinished: drain what the decoder holds.
  while (result.error.empty() && !result.complete &&
         step(bytes.size(), nullptr) != 0) {
  }
  return result;
}

namespace oracle {

using Samples = std::vector<std::string>;

// The whole records of `content` from offset `from` on, at most `max_samples`
// of them when that is not 0. `end` is the offset just past the last one
// taken; `limited` tells that the limit, not the content, stopped the split.
struct Records {
  Samples samples;
  std::size_t end = 0;
  bool limited = false;
};

inline Records split_records(std::string_view content, std::size_t from,
                             std::uint64_t max_samples = 0) {
  Records records;
  records.end = from;
  while (content.size() - records.end >= RECORD_PREFIX_SIZE) {
    if (max_samples != 0 && records.samples.size() >= max_samples) {
      records.limited = true;
      break;
    }
    const std::size_t at = records.end;
    const std::size_t length = record_length(content.data() + at);
    if (length > content.size() - at - RECORD_PREFIX_SIZE) break;
    records.samples.emplace_back(
        content.substr(at + RECORD_PREFIX_SIZE, length));
    records.end = at + RECORD_PREFIX_SIZE + length;
  }
  if (max_samples != 0 && records.samples.size() >= max_samples) {
    records.limited = true;
  }
  return records;
}

// Samples, or the message of the failure instead.
struct Outcome {
  Samples samples;
  std::string error;

  bool operator==(const Outcome& other) const {
    return samples == other.samples && error == other.error;
  }
  bool operator!=(const Outcome& other) const { return !(*this == other); }
};

inline void PrintTo(const Outcome& outcome, std::ostream* out) {
  if (!outcome.error.empty()) {
    *out << "error \"" << outcome.error << "\"";
  } else {
    *out << outcome.samples.size() << " samples";
  }
}

// What reading decoded content as a log gives: the magic first, then the
// records, at most `max_samples` when that is not 0.
inline Outcome parse_log_content(std::string_view content,
                                 std::uint64_t max_samples = 0) {
  Outcome outcome;
  if (content.substr(0, LOG_MAGIC.size()) != LOG_MAGIC) {
    outcome.error = "bad state sample file magic";
    return outcome;
  }
  Records records = split_records(content, LOG_MAGIC.size(), max_samples);
  if (!records.limited && records.end != content.size()) {
    outcome.error = "truncated state sample record";
    return outcome;
  }
  outcome.samples = std::move(records.samples);
  return outcome;
}

// What the readers of a log file (list or one-buffer form) give for its
// bytes: the zstd stream is decoded whole first, so that a fault of the
// stream wins over one of the content, and the limit stops only the samples.
inline Outcome read_log(std::string_view bytes, std::uint64_t max_samples = 0) {
  const ZstdStream stream = decode_zstd_stream(bytes);
  Outcome outcome;
  if (!stream.error.empty()) {
    outcome.error = "zstd sample file decompression failed: " + stream.error;
  } else if (!stream.complete) {
    outcome.error = "truncated zstd sample file";
  } else {
    outcome = parse_log_content(stream.content, max_samples);
  }
  return outcome;
}

// What the dictionary loader gives for a file's bytes: a file that opens with
// the zstd frame magic is decoded whole, any other is the dictionary as it
// is. The dictionary comes back as the one sample.
inline Outcome read_dictionary(std::string_view bytes) {
  Outcome outcome;
  if (bytes.size() < 4 || bytes.substr(0, 4) != "\x28\xB5\x2F\xFD") {
    outcome.samples = {std::string(bytes)};
    return outcome;
  }
  const ZstdStream stream = decode_zstd_stream(bytes);
  if (!stream.error.empty()) {
    outcome.error =
        "zstd dictionary file decompression failed: " + stream.error;
  } else if (!stream.complete) {
    outcome.error = "truncated zstd dictionary file";
  } else {
    outcome.samples = {stream.content};
  }
  return outcome;
}

// Whether zstd's one-call decoder, given each frame of `bytes` whole, gives
// `content`, all that the stream decoder delivered from them. The one-call
// decoder checks what the stream decoder lets pass: the size a frame records
// where its last block is empty, and an empty compressed block.
inline bool frames_decode_alike(std::string_view bytes,
                                std::string_view content) {
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();
  std::string whole(content.size() + 1, '\0');
  std::size_t delivered = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length =
        ZSTD_findFrameCompressedSize(bytes.data() + at, bytes.size() - at);
    if (ZSTD_isError(length)) return false;
    const std::size_t size = ZSTD_decompressDCtx(context.get(), whole.data(),
                                                 content.size() - delivered,
                                                 bytes.data() + at, length);
    if (ZSTD_isError(size) || std::string_view(whole.data(), size) !=
                                  content.substr(delivered, size)) {
      return false;
    }
    delivered += size;
    at += length;
  }
  return delivered == content.size();
}

// What recovery must make of some bytes: the whole records of what decodes
// before the stream fails or ends.
struct Recovery {
  bool is_log = false;  // the magic decoded
  Samples samples;
  // The stream and the last record whole, and every frame read alike by
  // every decoder; or the readers take the bytes whole.
  bool complete = false;
  std::uint64_t dropped = 0;       // content bytes after the last whole record
  std::uint64_t content_size = 0;  // all the content decoded
  // The decoder refused a byte: where it stopped, and the input after that.
  bool damaged = false;
  std::uint64_t stopped_at = 0;
  std::uint64_t unused = 0;
};

inline Recovery recover_log(std::string_view bytes, std::size_t feed = 0) {
  const ZstdStream stream = decode_zstd_stream(bytes, feed);
  const std::string_view content = stream.content;
  Recovery recovery;
  recovery.content_size = content.size();
  recovery.is_log = content.substr(0, LOG_MAGIC.size()) == LOG_MAGIC;
  if (!stream.error.empty()) {
    recovery.damaged = true;
    recovery.stopped_at = stream.used;
    recovery.unused = bytes.size() - stream.used;
  }
  if (recovery.is_log) {
    Records records = split_records(content, LOG_MAGIC.size());
    recovery.samples = std::move(records.samples);
    recovery.dropped = content.size() - records.end;
    recovery.complete = stream.error.empty() && stream.complete &&
                        recovery.dropped == 0 &&
                        frames_decode_alike(bytes, content);
    if (recovery.complete) return recovery;
  }
  // What the readers take whole is kept whole, though a decoder fed a byte
  // at a time may refuse a frame that zstd reads given it whole. Bytes that
  // end inside a frame, with nothing refused, no reader takes.
  if (stream.error.empty() && !stream.complete) return recovery;
  Outcome whole = read_log(bytes);
  if (whole.error.empty()) {
    recovery.is_log = true;
    recovery.samples = std::move(whole.samples);
    recovery.complete = true;
    recovery.dropped = 0;
    recovery.damaged = false;
    recovery.stopped_at = 0;
    recovery.unused = 0;
    recovery.content_size = decode_zstd_stream(bytes).content.size();
  }
  return recovery;
}

// The bound on what a reader may hand over before it fails: the whole
// records that libzstd delivers from `bytes` before the stream fails or ends,
// given all the bytes at once or, when that gives fewer than `at_least`, fed
// one byte at a time, which delivers the most that any decoder can.
inline Samples records_before_error(std::string_view bytes,
                                    std::size_t at_least = 0) {
  Samples samples = recover_log(bytes).samples;
  if (samples.size() < at_least) samples = recover_log(bytes, 1).samples;
  return samples;
}

}  // namespace oracle
}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_LOG_ORACLE_H_

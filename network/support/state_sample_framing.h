// The tree's support, shared by the library and the merge tool: how a state
// sample log's records are framed and fed to zstd, for every writer of a log.
// StateSampleWriter compresses on its caller's thread, as a recording host
// wants; the merge tool's writer on zstd's workers, as a merge wants. Each
// owns its compression context, sets its parameters and says where the
// bytes go; this is the rest. Reached through the source root; not
// installed.
//
// Thread safety: one thread uses a framer and its context.

#ifndef TARNWICK_NETWORK_SUPPORT_STATE_SAMPLE_FRAMING_H_
#define TARNWICK_NETWORK_SUPPORT_STATE_SAMPLE_FRAMING_H_

#include <zstd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/error.h"
#include "network/support/state_sample_format.h"
#include "network/support/zstd_error.h"

namespace Network {

// Records are staged to about this many bytes before zstd takes them; a
// payload this large goes to zstd from where it is, without a copy.
constexpr std::size_t RECORD_STAGING_SIZE = std::size_t{1} << 17;

// Whether a record's length field holds a payload of `size` bytes.
constexpr bool fits_record(std::size_t size) {
  return size <= MAX_RECORD_PAYLOAD;
}

// Feeds one log's content to `compressor` and hands every byte that zstd
// produces to `sink(const char* data, std::size_t size)`, which writes them
// all or throws. It holds no buffer of its own: `out` (zstd's output,
// ZSTD_CStreamOutSize() bytes) and any staging area belong to the writer, so
// that a framer costs nothing to make for one call.
//
// Records go to zstd under ZSTD_e_continue alone until the writer asks for a
// flush or the frame's end, so where a batch of records is cut changes no
// byte of the frame.
template <typename Sink>
class StateSampleFramer {
 public:
  StateSampleFramer(ZSTD_CCtx* compressor, std::vector<char>& out, Sink sink)
      : compressor_(compressor), out_(out), sink_(std::move(sink)) {}

  // Throws "state sample is too large to frame" unless fits_record(size).
  static void check(std::size_t size) {
    if (!fits_record(size)) {
      throw Error(ErrorKind::SizeOutOfRange,
                  "state sample is too large to frame");
    }
  }

  // Appends the magic that opens a log's content to `staged`.
  static void stage_magic(std::string& staged) {
    staged.append(SAMPLE_MAGIC, SAMPLE_MAGIC_SIZE);
  }

  // Appends the record holding `sample` to `staged`, first feeding what is
  // staged when the record would take it past RECORD_STAGING_SIZE; a
  // payload of RECORD_STAGING_SIZE or more goes to zstd from where it is.
  // Throws what check throws, with nothing staged or fed, or what feed
  // throws.
  void stage(std::string& staged, std::string_view sample) {
    check(sample.size());
    if (staged.size() + RECORD_LENGTH_SIZE + sample.size() >
        RECORD_STAGING_SIZE) {
      feed(staged, ZSTD_e_continue);
    }
    append_length(staged, sample.size());
    if (sample.size() >= RECORD_STAGING_SIZE) {
      feed(staged, ZSTD_e_continue);
      feed(sample.data(), sample.size(), ZSTD_e_continue);
    } else {
      staged.append(sample);
    }
  }

  // Feeds the record holding `sample` at once, with nothing staged: its
  // length field, then its payload from where it is. Throws as stage does.
  void put(std::string_view sample) {
    check(sample.size());
    char length[RECORD_LENGTH_SIZE];
    put_record_length(length, sample.size());
    feed(length, sizeof(length), ZSTD_e_continue);
    feed(sample.data(), sample.size(), ZSTD_e_continue);
  }

  // Feeds what is staged under `directive` and empties `staged`.
  void feed(std::string& staged, ZSTD_EndDirective directive) {
    feed(staged.data(), staged.size(), directive);
    staged.clear();
  }

  // Feeds `size` bytes under `directive` and hands the sink what zstd makes
  // of them: under ZSTD_e_continue until zstd has taken every byte (it may
  // keep some for a job it has not started), under ZSTD_e_flush and
  // ZSTD_e_end until it holds nothing back. Throws
  // "zstd sample compression failed: " + zstd's error name, or what the sink
  // throws.
  void feed(const char* data, std::size_t size, ZSTD_EndDirective directive) {
    ZSTD_inBuffer input{data, size, 0};
    if (directive == ZSTD_e_continue && size == 0) return;
    for (;;) {
      ZSTD_outBuffer output{out_.data(), out_.size(), 0};
      const std::size_t remaining =
          ZSTD_compressStream2(compressor_, &output, &input, directive);
      if (ZSTD_isError(remaining)) {
        throw Error(zstd_error_kind(remaining, ErrorKind::CompressionFailed),
                    std::string("zstd sample compression failed: ") +
                        ZSTD_getErrorName(remaining));
      }
      if (output.pos != 0) sink_(out_.data(), output.pos);
      if (directive == ZSTD_e_continue ? input.pos == input.size
                                       : remaining == 0) {
        return;
      }
    }
  }

 private:
  static void append_length(std::string& to, std::size_t size) {
    char length[RECORD_LENGTH_SIZE];
    put_record_length(length, size);
    to.append(length, sizeof(length));
  }

  ZSTD_CCtx* compressor_;
  std::vector<char>& out_;
  Sink sink_;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_SUPPORT_STATE_SAMPLE_FRAMING_H_

// Private to the library: driving zstd's stream decoder, the one decoder that
// the log readers, the log recovery and the dictionary file loader share,
// whether they hold the whole input or read it piece by piece. Not installed.

#ifndef TARNWICK_NETWORK_INTERNAL_ZSTD_STREAM_H_
#define TARNWICK_NETWORK_INTERNAL_ZSTD_STREAM_H_

#include <zstd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Network {

class FileBytes;

// The messages a reader raises for its zstd stream, spelled out in full by
// each reader: "could not allocate zstd sample file decompressor", and so on.
struct ZstdStreamMessages {
  const char* no_decompressor;
  const char* failed;  // zstd's error name follows it
  const char* truncated;
};

// How much of the input given to the decoder it had used before the call
// that delivered a chunk: the content before the chunk came from that much,
// so a reader that holds the whole input sizes its storage by the share.
struct InputShare {
  std::size_t used = 0;
  std::size_t total = 0;
};

// Takes decoded content as the decoder produces it, one chunk at a time.
class DecodedChunkSink {
 public:
  virtual void take(std::string_view chunk, InputShare share) = 0;

 protected:
  ~DecodedChunkSink() = default;
};

// zstd's stream decoder with its output buffer of ZSTD_DStreamOutSize()
// bytes: each call decodes what it can of the input it is given into that
// buffer, which the next call overwrites.
class ZstdStreamDecoder {
 public:
  // Throws messages.no_decompressor.
  explicit ZstdStreamDecoder(const ZstdStreamMessages& messages);

  // The one decode loop's step: decodes from `in` once, consuming what zstd
  // takes of it, and hands what it delivered to `sink`. Returns whether
  // another step may deliver more from the same input: input is left, or
  // the output buffer filled inside a frame. False too when zstd refuses the
  // bytes (error() then holds its code) or the call made no progress. The
  // chunk lives until the next step.
  bool step(ZSTD_inBuffer& in, DecodedChunkSink& sink);

  // Whether the last step finished a frame and delivered all of it; zstd
  // keeps a frame's last byte unconsumed while decoded data still waits in
  // the context, so input consumed whole ends either here or inside a frame.
  bool frame_finished() const { return frame_finished_; }
  std::size_t error() const { return error_; }

  // Throws messages.failed + zstd's error name when zstd refused the bytes,
  // or messages.truncated unless the input ended on a finished frame.
  void require_whole_stream(bool input_empty) const;

 private:
  struct Free {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
  };

  const ZstdStreamMessages& messages_;
  std::unique_ptr<ZSTD_DStream, Free> context_;
  std::vector<char> buffer_;
  bool frame_finished_ = false;
  std::size_t error_ = 0;
};

// How a zstd stream ended.
struct ZstdStreamEnd {
  bool complete = false;  // the last frame was finished and delivered
  std::size_t error = 0;  // zstd's error code when decoding failed, else 0
};

// Decodes the zstd frames of `input` in one pass, handing each decoded chunk
// to `sink` as it comes, and stops at the first zstd error. The decoder sees
// the whole input at once and an output buffer of ZSTD_DStreamOutSize()
// bytes on every call, as the whole-content decoder always did: zstd's error
// names depend on both. When the input ends inside a frame, what zstd still
// holds of it is handed over too. With `file` given (it holds `input`), input
// that zstd is done with is given back to the system.
// Throws messages.no_decompressor, and whatever the sink throws.
ZstdStreamEnd decode_zstd_stream(std::string_view input,
                                 const ZstdStreamMessages& messages,
                                 DecodedChunkSink& sink,
                                 FileBytes* file = nullptr);

// Throws messages.failed + zstd's error name, or messages.truncated when the
// bytes end inside a frame; returns for a whole stream.
void require_whole_stream(const ZstdStreamEnd& end,
                          const ZstdStreamMessages& messages);

// Returns the joined content of the zstd frames in `compressed`, with the
// messages of decode_zstd_stream and require_whole_stream.
std::string decompress_zstd_stream(const std::string& compressed,
                                   const ZstdStreamMessages& messages);

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_ZSTD_STREAM_H_

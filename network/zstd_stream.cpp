// Driving zstd's stream decoder: one call at a time, or over a whole input in
// one pass with each decoded chunk handed to a sink.

#include "network/internal/zstd_stream.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "network/error.h"
#include "network/internal/file_input.h"
#include "network/internal/memory_pages.h"
#include "network/support/zstd_error.h"

namespace Network {
namespace {

// zstd's densest block, an RLE block, spends 4 bytes on 128 KiB: no stream
// decodes to more than this many times its own size.
constexpr std::size_t MAX_EXPANSION = (std::size_t{1} << 17) / 4;

// Reserves room for `size` bytes of content decoded from `compressed_size`
// bytes. Only a hint: it is capped at what so many bytes can decode to, since
// a frame header may lie until the decoder reaches it, and dropped when memory
// cannot back it.
void reserve_hint(std::string& content, std::size_t size,
                  std::size_t compressed_size) {
  if (compressed_size <= SIZE_MAX / MAX_EXPANSION) {
    size = std::min(size, compressed_size * MAX_EXPANSION);
  }
  if (size > content.capacity()) reserve_if_possible(content, size);
}

// The content's size as the frame headers record it (the zstd tool records it,
// a StateSampleWriter cannot), or 0 when any frame leaves it out or cannot be
// walked; the decoder judges the frames themselves later.
std::size_t recorded_content_size(const std::string& compressed) {
  std::size_t total = 0;
  const char* frame = compressed.data();
  std::size_t left = compressed.size();
  while (left > 0) {
    const unsigned long long size = ZSTD_getFrameContentSize(frame, left);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
      return 0;
    }
    const std::size_t length = ZSTD_findFrameCompressedSize(frame, left);
    if (ZSTD_isError(length) || size > SIZE_MAX - total) return 0;
    total += static_cast<std::size_t>(size);
    frame += length;
    left -= length;
  }
  return total;
}

class ContentSink final : public DecodedChunkSink {
 public:
  explicit ContentSink(std::string& content) : content_(content) {}
  void take(std::string_view chunk, InputShare /*share*/) override {
    content_.append(chunk.data(), chunk.size());
  }

 private:
  std::string& content_;
};

}  // namespace

ZstdStreamDecoder::ZstdStreamDecoder(const ZstdStreamMessages& messages)
    : messages_(messages), context_(ZSTD_createDStream()) {
  if (!context_) throw Error(ErrorKind::OutOfMemory, messages_.no_decompressor);
  buffer_.resize(ZSTD_DStreamOutSize());
}

bool ZstdStreamDecoder::step(ZSTD_inBuffer& in, DecodedChunkSink& sink) {
  const std::size_t before = in.pos;
  ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
  const std::size_t code = ZSTD_decompressStream(context_.get(), &out, &in);
  if (ZSTD_isError(code)) {
    frame_finished_ = false;
    error_ = code;
    return false;
  }
  frame_finished_ = code == 0;
  if (out.pos != 0) sink.take({buffer_.data(), out.pos}, {before, in.size});
  // A full buffer inside a frame may leave more in the context.
  const bool full = out.pos == out.size && !frame_finished_;
  return (in.pos < in.size || full) && (in.pos != before || out.pos != 0);
}

void ZstdStreamDecoder::require_whole_stream(bool input_empty) const {
  ZstdStreamEnd end;
  end.complete = input_empty || frame_finished_;
  end.error = error_;
  Network::require_whole_stream(end, messages_);
}

ZstdStreamEnd decode_zstd_stream(std::string_view input,
                                 const ZstdStreamMessages& messages,
                                 DecodedChunkSink& sink, FileBytes* file) {
  ZstdStreamDecoder decoder(messages);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // Inside a frame, blocks decoded from the last input may still wait in the
  // context once it is all taken; a recovering reader wants them too.
  while (decoder.step(in, sink)) {
    if (file != nullptr) file->release_before(in.pos);
  }
  ZstdStreamEnd end;
  end.error = decoder.error();
  end.complete = input.empty() || (end.error == 0 && decoder.frame_finished());
  return end;
}

void require_whole_stream(const ZstdStreamEnd& end,
                          const ZstdStreamMessages& messages) {
  if (end.error != 0) {
    throw Error(zstd_error_kind(end.error, ErrorKind::CorruptLog),
                messages.failed + std::string(ZSTD_getErrorName(end.error)));
  }
  if (!end.complete) throw Error(ErrorKind::CorruptLog, messages.truncated);
}

std::string decompress_zstd_stream(const std::string& compressed,
                                   const ZstdStreamMessages& messages) {
  std::string content;
  // Known up front, the content is allocated once.
  reserve_hint(content, recorded_content_size(compressed), compressed.size());
  ContentSink sink(content);
  require_whole_stream(decode_zstd_stream(compressed, messages, sink),
                       messages);
  return content;
}

}  // namespace Network

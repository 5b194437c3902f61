// The mended copy of a state sample log to recover, and its output.

#include "network/internal/recovery_copy.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/internal/zstd_frame.h"

namespace Network {
namespace {

using ZstdFrame::BLOCK_HEADER_SIZE;
using ZstdFrame::BlockHeader;
using ZstdFrame::CHECKSUM_BIT;
using ZstdFrame::CHECKSUM_SIZE;
using ZstdFrame::CONTENT_SIZE_FLAG_SHIFT;
using ZstdFrame::FrameHeader;
using ZstdFrame::FrameOpening;
using ZstdFrame::MAGIC_SIZE;
using ZstdFrame::SINGLE_SEGMENT_BIT;

// The smallest Window_Descriptor without a mantissa for a window of `size`
// bytes at least.
unsigned char window_descriptor(std::uint64_t size) {
  constexpr unsigned MIN_WINDOW_LOG = 10;
  unsigned log = MIN_WINDOW_LOG;
  while (log < 41 && (std::uint64_t{1} << log) < size) ++log;
  return static_cast<unsigned char>((log - MIN_WINDOW_LOG) << 3);
}

// The header of `frame` (which begins with `header`) for a frame of
// `content_size` bytes of content: the same dictionary id, the same window
// or, for a single segment, the smallest that holds the content, no content
// size, and a checksum only where `checksum` keeps it. A decoder that knows a
// frame's size may decode it in one call rather than as a stream, and a
// damaged frame (one whose blocks deliver another size than it records) can
// decode otherwise then, or be refused; without a size, every decoder reads
// the blocks as the stream did.
std::string sizeless_header(std::string_view frame, const FrameHeader& header,
                            std::uint64_t content_size, bool checksum) {
  const ZstdFrame::Descriptor fields = header.fields();
  const std::size_t window_field = fields.single_segment ? 0 : 1;
  const std::size_t id_field = fields.dictionary_id_size;
  std::string out(frame.substr(0, MAGIC_SIZE));
  out += static_cast<char>(
      header.descriptor & ~(3U << CONTENT_SIZE_FLAG_SHIFT | SINGLE_SEGMENT_BIT |
                            (checksum ? 0U : CHECKSUM_BIT)));
  if (fields.single_segment) {
    out += static_cast<char>(window_descriptor(content_size));
  }
  out += frame.substr(MAGIC_SIZE + 1, window_field + id_field);
  return out;
}

// Copies whole frames and blocks of the input to the output as they are,
// but for the two shapes that only zstd's stream decoder takes: a misrecorded
// frame's header loses its size, an empty compressed block becomes an empty
// raw one. Unchanged runs go out in one write each.
class MendedCopy {
 public:
  MendedCopy(std::string_view input, const LogScan& scan,
             const RecoveredLogSink& out)
      : input_(input),
        misrecorded_(scan.misrecorded_frames),
        next_(misrecorded_.begin()),
        out_(out) {}

  // The frames from `at` up to `end`, which the scan decoded whole.
  void frames(std::size_t at, std::size_t end) {
    while (at < end) {
      const FrameOpening opening = ZstdFrame::open_frame(input_.substr(at));
      if (opening.kind == FrameOpening::SKIPPABLE) {
        at += opening.length;
        continue;
      }
      const FrameHeader& header = opening.header;
      while (next_ != misrecorded_.end() && next_->start < at) ++next_;
      if (next_ != misrecorded_.end() && next_->start == at) {
        replace(at, header.size,
                sizeless_header(input_.substr(at), header, next_->content_size,
                                true));
      }
      at = blocks(at + header.size, input_.size());
      if (header.fields().checksum) at += CHECKSUM_SIZE;
    }
  }

  // The blocks from `at` up to `end` or the frame's last; returns past them.
  std::size_t blocks(std::size_t at, std::size_t end) {
    while (at < end) {
      const BlockHeader block(input_.data() + at);
      if (block.empty_compressed()) {
        replace(at, BLOCK_HEADER_SIZE,
                BlockHeader::encode(0, BlockHeader::RAW, block.last));
      }
      at += BLOCK_HEADER_SIZE + block.content_size();
      if (block.last) break;
    }
    return at;
  }

  // `length` bytes at `at` written as `bytes` instead.
  void replace(std::size_t at, std::size_t length, std::string_view bytes) {
    finish(at);
    out_(bytes);
    written_ = at + length;
  }

  // Everything not yet written up to `end`.
  void finish(std::size_t end) {
    out_(input_.substr(written_, end - written_));
    written_ = end;
  }

 private:
  const std::string_view input_;
  const std::vector<MisrecordedFrame>& misrecorded_;
  std::vector<MisrecordedFrame>::const_iterator next_;
  const RecoveredLogSink& out_;
  std::size_t written_ = 0;
};

}  // namespace

// Writes the input up to the last whole record as a complete log: the frames
// before the one it ends in as they are; that frame's blocks up to it as they
// are, behind a header for its new length; and the record bytes past the last
// of those blocks in a raw block that ends the frame.
void write_recovered(std::string_view input, const LogScan& scan,
                     const RecoveredLogSink& out) {
  if (scan.complete()) {
    out(input);
    return;
  }
  const BlockPlace& block = scan.last_record_block;
  const FramePlace& frame = block.frame;
  const std::uint64_t tail = scan.records_end - block.content;
  const bool to_its_end = block.whole && tail == block.bytes.size();
  MendedCopy copy(input, scan, out);
  if (to_its_end && block.last && frame.end != 0) {
    copy.frames(0, frame.end);
    copy.finish(frame.end);
    return;
  }
  copy.frames(0, frame.start);
  copy.replace(frame.start, frame.header.size,
               sizeless_header(input.substr(frame.start), frame.header,
                               scan.records_end - frame.content, false));
  if (to_its_end) {
    copy.finish(copy.blocks(frame.blocks, block.end));
    if (!block.last) out(BlockHeader::encode(0, BlockHeader::RAW, true));
    return;
  }
  copy.finish(copy.blocks(frame.blocks, block.start));
  out(BlockHeader::encode(static_cast<std::size_t>(tail), BlockHeader::RAW,
                          true));
  out(std::string_view(block.bytes).substr(0, tail));
}

}  // namespace Network

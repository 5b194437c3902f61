// The scan of a state sample log to recover: a block at a time through zstd's
// stream decoder, the content through the record splitter.

#include "network/internal/recovery_scan.h"

#include <zstd.h>

#include <algorithm>
#include <utility>

#include "network/internal/state_sample_splitter.h"
#include "network/internal/zstd_stream.h"

namespace Network {
namespace {

using ZstdFrame::BLOCK_HEADER_SIZE;
using ZstdFrame::BlockHeader;
using ZstdFrame::CHECKSUM_SIZE;
using ZstdFrame::FrameOpening;

class Scanner final : public DecodedChunkSink {
 public:
  explicit Scanner(std::string_view input)
      : input_(input), decoder_(SAMPLE_FILE_MESSAGES), splitter_(store_, 0) {}

  LogScan run() && {
    while (pos_ < input_.size() && next_frame()) {
    }
    // A decoder that takes nothing more refuses the rest.
    if (scan_.stop == LogScan::Stop::END && pos_ != input_.size()) {
      scan_.stop = LogScan::Stop::REFUSED;
    }
    scan_.stopped_at = used_;
    scan_.magic_matched = splitter_.magic_matched();
    scan_.samples = splitter_.samples();
    scan_.dropped_bytes = splitter_.unfinished_bytes();
    scan_.records_end = records_end();
    scan_.last_record_block = std::move(held_);
    return std::move(scan_);
  }

  void take(std::string_view chunk, InputShare /*share*/) override {
    delivered_ = true;
    current_.bytes.append(chunk.data(), chunk.size());
    splitter_.take(chunk, {});
    content_ += chunk.size();
  }

 private:
  std::uint64_t records_end() const {
    return content_ - splitter_.unfinished_bytes();
  }

  // Decodes the next frame; false once nothing more can be decoded.
  bool next_frame() {
    const FrameOpening opening = ZstdFrame::open_frame(input_.substr(pos_));
    switch (opening.kind) {
      case FrameOpening::CUT:
        return feed_rest();
      case FrameOpening::SKIPPABLE:
        return feed_up_to(pos_ + opening.length);
      case FrameOpening::FOREIGN:
        scan_.stop = LogScan::Stop::REFUSED;
        return false;
      case FrameOpening::ZSTD:
        break;
    }
    return next_zstd_frame(opening.header);
  }

  // Decodes the zstd frame at pos_ a block at a time.
  bool next_zstd_frame(const ZstdFrame::FrameHeader& header) {
    FramePlace frame;
    frame.start = pos_;
    frame.header = header;
    frame.blocks = pos_ + header.size;
    frame.content = content_;
    if (frame.blocks > input_.size()) return feed_rest();
    if (!feed_up_to(frame.blocks)) return cut_or_refused();
    for (bool last = false; !last;) {
      if (!next_block(frame, last)) return cut_or_refused();
    }
    if (header.fields().checksum) {
      const std::size_t end = pos_ + CHECKSUM_SIZE;
      if (end > input_.size()) return feed_rest();
      if (!feed_up_to(end)) return cut_or_refused();
    }
    if (held_.frame.start == frame.start) held_.frame.end = pos_;
    // zstd's stream decoder checks the size a frame records when its last
    // block delivers bytes, not when that block is empty.
    const std::uint64_t delivered = content_ - frame.content;
    if (header.records_size() && header.content_size != delivered) {
      scan_.misrecorded_frames.push_back({frame.start, delivered});
    }
    return true;
  }

  // Decodes the block at pos_ of `frame`, telling whether it is the last;
  // false when it is cut short or refused.
  bool next_block(const FramePlace& frame, bool& last) {
    if (input_.size() - pos_ < BLOCK_HEADER_SIZE) return feed_rest();
    const BlockHeader block(input_.data() + pos_);
    last = block.last;
    const std::size_t end = pos_ + BLOCK_HEADER_SIZE + block.content_size();
    current_.frame = frame;
    current_.start = pos_;
    current_.content = content_;
    current_.last = last;
    const std::size_t available = std::min(end, input_.size());
    bool fed = feed_up_to(first_fed_whole(frame, block, available, end));
    while (fed && pos_ < available) fed = feed_up_to(pos_ + 1);
    const bool whole = fed && pos_ == end;
    if (whole && block.empty_compressed()) scan_.empty_compressed_block = true;
    end_block(whole, end);
    return whole;
  }

  // How far the block at pos_ may go to zstd at once; the rest goes a byte at
  // a time. zstd streams a raw block, and checks a frame's recorded size in
  // the call that takes its last block's last byte: given that byte alone, a
  // refusal costs only what it would have delivered, as for a decoder fed a
  // byte at a time. Past the recorded size, the bytes it takes depend on the
  // buffer it kept from earlier frames; from there it is given them a byte at
  // a time.
  std::size_t first_fed_whole(const FramePlace& frame, const BlockHeader& block,
                              std::size_t available, std::size_t end) const {
    const std::size_t first = pos_ + BLOCK_HEADER_SIZE;
    if (block.type != BlockHeader::RAW || available <= first) return available;
    const std::uint64_t held = content_ - frame.content;
    const std::uint64_t recorded = frame.header.content_size;
    if (frame.header.records_size() && held + (available - first) > recorded) {
      return first +
             static_cast<std::size_t>(recorded > held ? recorded - held : 0);
    }
    return available == end ? end - 1 : available;
  }

  // Hands the input up to `end` to the decoder and takes all it delivers;
  // false when zstd refuses the bytes or takes no more of them.
  bool feed_up_to(std::size_t end) {
    ZSTD_inBuffer in{input_.data(), end, pos_};
    for (bool more = true; more;) {
      delivered_ = false;
      more = decoder_.step(in, *this);
      if (delivered_ || decoder_.frame_finished()) used_ = in.pos;
    }
    pos_ = in.pos;
    if (decoder_.error() != 0) scan_.stop = LogScan::Stop::REFUSED;
    return decoder_.error() == 0 && pos_ == end;
  }

  // The input ends inside a frame: what it still delivers counts.
  bool feed_rest() {
    scan_.stop = LogScan::Stop::CUT;
    feed_up_to(input_.size());
    return false;
  }

  // A feed stopped short of its end: zstd refused, or the input ran out.
  bool cut_or_refused() {
    if (scan_.stop != LogScan::Stop::REFUSED) scan_.stop = LogScan::Stop::CUT;
    return false;
  }

  void end_block(bool whole, std::size_t end) {
    current_.whole = whole;
    current_.end = whole ? end : 0;
    if (splitter_.magic_matched() && records_end() > current_.content) {
      std::swap(held_, current_);
    }
    current_.bytes.clear();
  }

  const std::string_view input_;
  ZstdStreamDecoder decoder_;
  NoSampleStore store_;
  LogContentSplitter<NoSampleStore> splitter_;
  std::size_t pos_ = 0;        // the next input byte to decode
  std::size_t used_ = 0;       // past the last byte that delivered or ended
  bool delivered_ = false;     // the last decoder call delivered content
  std::uint64_t content_ = 0;  // content delivered so far
  BlockPlace current_;         // the block being decoded
  BlockPlace held_;            // the block in which the last record ends
  LogScan scan_;
};

}  // namespace

LogScan scan_log(std::string_view input) { return Scanner(input).run(); }

}  // namespace Network

// Recovering the whole records of a state sample log that was never closed
// or is damaged. The input is decoded one block at a time, so that a block
// that fails cannot take the content of the blocks before it along; the
// compressed blocks that end before the last whole record are then copied to
// the output as they are, and the record bytes past the last of them go into
// one raw block that ends the frame, whose header is rewritten to match.
// zstd's stream decoder takes two malformed shapes that a decoder given the
// whole frame refuses: a frame that holds another size than its header
// records, and an empty compressed block. The output mends both (a header
// without a size, an empty raw block), so that every decoder reads it alike.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/file_input.h"
#include "network/state_sample_log.h"
#include "network/state_sample_splitter.h"
#include "network/zstd_frame.h"
#include "network/zstd_stream.h"

namespace Network {
namespace {

using ZstdFrame::BLOCK_HEADER_SIZE;
using ZstdFrame::BlockHeader;
using ZstdFrame::CHECKSUM_BIT;
using ZstdFrame::CHECKSUM_SIZE;
using ZstdFrame::CONTENT_SIZE_FLAG_SHIFT;
using ZstdFrame::little_endian;
using ZstdFrame::MAGIC_SIZE;
using ZstdFrame::SINGLE_SEGMENT_BIT;
using ZstdFrame::SKIPPABLE_HEADER_SIZE;

struct FrameHeader {
  unsigned char descriptor = 0;
  bool single_segment = false;
  bool records_size = false;       // a Frame_Content_Size field is present
  std::size_t size = 0;            // magic included
  std::uint64_t content_size = 0;  // the size recorded, if any
};

// The header at the start of `frame`, which holds its descriptor at least,
// and its content size when the header is whole.
FrameHeader frame_header(std::string_view frame) {
  const auto descriptor = static_cast<unsigned char>(frame[MAGIC_SIZE]);
  const ZstdFrame::Descriptor fields(descriptor);
  FrameHeader header;
  header.descriptor = descriptor;
  header.single_segment = fields.single_segment;
  header.records_size = fields.content_size_size != 0;
  header.size = MAGIC_SIZE + fields.header_size();
  if (header.records_size && frame.size() >= header.size) {
    header.content_size = ZstdFrame::content_size(
        frame.data() + header.size - fields.content_size_size,
        fields.content_size_size);
  }
  return header;
}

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
  const std::size_t window_field = header.single_segment ? 0 : 1;
  const std::size_t id_field =
      ZstdFrame::Descriptor(header.descriptor).dictionary_id_size;
  std::string out(frame.substr(0, MAGIC_SIZE));
  out += static_cast<char>(
      header.descriptor & ~(3U << CONTENT_SIZE_FLAG_SHIFT | SINGLE_SEGMENT_BIT |
                            (checksum ? 0U : CHECKSUM_BIT)));
  if (header.single_segment) {
    out += static_cast<char>(window_descriptor(content_size));
  }
  out += frame.substr(MAGIC_SIZE + 1, window_field + id_field);
  return out;
}

// zstd's stream decoder skips an empty compressed block as it skips any
// empty block; a decoder given the whole frame refuses it.
bool is_empty_compressed(const BlockHeader& block) {
  return block.type == BlockHeader::COMPRESSED && block.size == 0;
}

// Whether both paths name one existing file, through links or not.
bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// ---- Scanning the input ----

// The record splitter needs a store; recovery keeps no sample.
struct NoStore {
  void magic() {}
  void chunk(std::size_t /*size*/) {}
  void whole(const char* /*payload*/, std::size_t /*size*/) {}
  void begin(std::uint64_t /*size*/) {}
  void part(const char* /*bytes*/, std::size_t /*size*/) {}
  void end(std::uint64_t /*size*/) {}
  void chunk_done() {}
  void input_used(std::size_t /*used*/, std::size_t /*total*/) {}
};

// Where a frame lies in the input and in the content.
struct FramePlace {
  std::size_t start = 0;      // its magic
  std::size_t blocks = 0;     // its first block
  std::size_t end = 0;        // past its checksum once it is whole, else 0
  std::uint64_t content = 0;  // content before it
  FrameHeader header;
};

// A whole frame whose blocks delivered another size than its header records.
struct MisrecordedFrame {
  std::size_t start = 0;           // its magic
  std::uint64_t content_size = 0;  // what it delivered
};

// One block and what it delivered.
struct BlockPlace {
  FramePlace frame;
  std::size_t start = 0;      // its header, in the input
  std::size_t end = 0;        // past it, once delivered whole
  std::uint64_t content = 0;  // content before it
  bool whole = false;
  bool last = false;
  std::string bytes;  // its content
};

// Decodes a log one block at a time, as a decoder fed a byte at a time would
// see it, splits the content into records, and keeps the block in which the
// last whole record ends.
class LogScan {
 public:
  explicit LogScan(std::string_view input)
      : input_(input), decoder_(SAMPLE_FILE_MESSAGES), splitter_(store_, 0) {}

  void run() {
    while (pos_ < input_.size() && next_frame()) {
    }
    complete_ = !failed_ && !in_frame_ && pos_ == input_.size();
  }

  bool magic_matched() const { return splitter_.magic_matched(); }
  // The input ended inside a frame, with no byte refused before: a log
  // whose writer was never closed, which no reader takes whole.
  bool ended_inside_a_frame() const { return in_frame_ && !failed_; }
  bool complete() const {
    return complete_ && splitter_.unfinished_bytes() == 0 &&
           misrecorded_.empty() && !empty_compressed_block_;
  }
  std::uint64_t samples() const { return splitter_.samples(); }
  std::uint64_t dropped_bytes() const { return splitter_.unfinished_bytes(); }
  // Where the last whole record ends, in the content.
  std::uint64_t records_end() const {
    return content_ - splitter_.unfinished_bytes();
  }
  // The block in which it ends.
  const BlockPlace& last_record_block() const { return held_; }
  // In input order.
  const std::vector<MisrecordedFrame>& misrecorded_frames() const {
    return misrecorded_;
  }

 private:
  // Decodes the next frame; false once nothing more can be decoded.
  bool next_frame() {
    const std::size_t start = pos_;
    const std::size_t left = input_.size() - pos_;
    if (left < MAGIC_SIZE) return feed_rest();
    const auto magic = static_cast<std::uint32_t>(
        little_endian(input_.data() + pos_, MAGIC_SIZE));
    if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
      if (left < SKIPPABLE_HEADER_SIZE) return feed_rest();
      const auto size = static_cast<std::uint32_t>(
          little_endian(input_.data() + pos_ + MAGIC_SIZE,
                        SKIPPABLE_HEADER_SIZE - MAGIC_SIZE));
      if (size > left - SKIPPABLE_HEADER_SIZE) return feed_rest();
      return feed_up_to(start + SKIPPABLE_HEADER_SIZE + size);
    }
    // Stray bytes, or a format older than zstd 0.8 that no tool of ours or
    // zstd's makes: decoding stops before them.
    if (magic != ZSTD_MAGICNUMBER) {
      failed_ = true;
      return false;
    }
    if (left <= MAGIC_SIZE) return feed_rest();
    return next_zstd_frame();
  }

  // Decodes the zstd frame at pos_ a block at a time.
  bool next_zstd_frame() {
    in_frame_ = true;
    FramePlace frame;
    frame.start = pos_;
    frame.header = frame_header(input_.substr(pos_));
    frame.blocks = pos_ + frame.header.size;
    frame.content = content_;
    if (frame.blocks > input_.size()) return feed_rest();
    if (!feed_up_to(frame.blocks)) return false;
    for (bool last = false; !last;) {
      if (!next_block(frame, last)) return false;
    }
    if ((frame.header.descriptor & CHECKSUM_BIT) != 0) {
      const std::size_t end = pos_ + CHECKSUM_SIZE;
      if (end > input_.size()) return feed_rest();
      if (!feed_up_to(end)) return false;
    }
    in_frame_ = false;
    if (held_.frame.start == frame.start) held_.frame.end = pos_;
    // zstd's stream decoder checks the size a frame records when its last
    // block delivers bytes, not when that block is empty.
    const std::uint64_t delivered = content_ - frame.content;
    if (frame.header.records_size && frame.header.content_size != delivered) {
      misrecorded_.push_back({frame.start, delivered});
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
    // zstd streams a raw block, and checks a frame's recorded size in the
    // call that takes its last block's last byte: given that byte alone, a
    // refusal costs only what it would have delivered, as for a decoder fed a
    // byte at a time. Past the recorded size, the bytes it takes depend on
    // the buffer it kept from earlier frames; from there it is given them a
    // byte at a time.
    const std::size_t available = std::min(end, input_.size());
    const std::size_t first = pos_ + BLOCK_HEADER_SIZE;
    std::size_t one_by_one = available;
    if (block.type == BlockHeader::RAW && available > first) {
      one_by_one = available == end ? end - 1 : available;
      const std::uint64_t held = content_ - frame.content;
      const std::uint64_t recorded = frame.header.content_size;
      if (frame.header.records_size && held + (available - first) > recorded) {
        one_by_one = first + static_cast<std::size_t>(
                                 recorded > held ? recorded - held : 0);
      }
    }
    bool fed = feed_up_to(one_by_one);
    while (fed && pos_ < available) fed = feed_up_to(pos_ + 1);
    const bool whole = fed && pos_ == end;
    if (whole && is_empty_compressed(block)) empty_compressed_block_ = true;
    end_block(whole, end);
    return whole;
  }

  // Hands the input up to `end` to the decoder and takes all it delivers;
  // false when zstd refuses the bytes.
  bool feed_up_to(std::size_t end) {
    ZSTD_inBuffer in{input_.data(), end, pos_};
    for (;;) {
      const std::size_t before = in.pos;
      if (!decoder_.decode(in)) {
        failed_ = true;
        pos_ = in.pos;
        return false;
      }
      const std::string_view out = decoder_.output();
      if (!out.empty()) take(out);
      // A full buffer may leave more in the context.
      const bool drained = out.size() < ZSTD_DStreamOutSize();
      if ((in.pos == end && drained) || (in.pos == before && out.empty())) {
        break;
      }
    }
    pos_ = in.pos;
    return pos_ == end;
  }

  // The input ends inside a frame: what it still delivers counts.
  bool feed_rest() {
    in_frame_ = true;
    feed_up_to(input_.size());
    return false;
  }

  void take(std::string_view out) {
    current_.bytes.append(out.data(), out.size());
    splitter_.take(out.data(), out.size());
    content_ += out.size();
  }

  void end_block(bool whole, std::size_t end) {
    current_.whole = whole;
    current_.end = whole ? end : 0;
    if (magic_matched() && records_end() > current_.content) {
      std::swap(held_, current_);
    }
    current_.bytes.clear();
  }

  const std::string_view input_;
  ZstdStreamDecoder decoder_;
  NoStore store_;
  LogContentSplitter<NoStore> splitter_;
  std::size_t pos_ = 0;
  std::uint64_t content_ = 0;
  bool in_frame_ = false;
  bool failed_ = false;
  bool complete_ = false;
  BlockPlace current_;
  BlockPlace held_;
  std::vector<MisrecordedFrame> misrecorded_;
  bool empty_compressed_block_ = false;
};

// ---- Writing the output ----

// The output log, written with the messages of StateSampleWriter.
class OutputLog {
 public:
  explicit OutputLog(const std::string& path) {
    // The platform would stop at an embedded NUL and open a shorter path.
    const bool has_nul = path.find('\0') != std::string::npos;
    fd_ = has_nul ? -1
                  : ::open(path.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      throw error_with_strerror("could not open state sample log: ",
                                has_nul ? EINVAL : errno);
    }
  }
  ~OutputLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  void write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        throw error_with_strerror("write state sample log: ",
                                  put < 0 ? errno : ENOSPC);
      }
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }

  void close() {
    const int result = ::close(std::exchange(fd_, -1));
    if (result != 0)
      throw error_with_strerror("close state sample log: ", errno);
  }

 private:
  static std::runtime_error error_with_strerror(const char* prefix, int error) {
    return std::runtime_error(std::string(prefix) + std::strerror(error));
  }

  int fd_ = -1;
};

// Copies whole frames and blocks of the input to the output as they are,
// but for the two shapes that only zstd's stream decoder takes: a misrecorded
// frame's header loses its size, an empty compressed block becomes an empty
// raw one. Unchanged runs go out in one write each.
class MendedCopy {
 public:
  MendedCopy(std::string_view input, const LogScan& scan, OutputLog& out)
      : input_(input),
        misrecorded_(scan.misrecorded_frames()),
        next_(misrecorded_.begin()),
        out_(out) {}

  // The frames from `at` up to `end`, which the scan decoded whole.
  void frames(std::size_t at, std::size_t end) {
    while (at < end) {
      const auto magic = static_cast<std::uint32_t>(
          little_endian(input_.data() + at, MAGIC_SIZE));
      if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
        at += SKIPPABLE_HEADER_SIZE + static_cast<std::uint32_t>(little_endian(
                                          input_.data() + at + MAGIC_SIZE,
                                          SKIPPABLE_HEADER_SIZE - MAGIC_SIZE));
        continue;
      }
      const std::string_view frame = input_.substr(at);
      const FrameHeader header = frame_header(frame);
      while (next_ != misrecorded_.end() && next_->start < at) ++next_;
      if (next_ != misrecorded_.end() && next_->start == at) {
        replace(at, header.size,
                sizeless_header(frame, header, next_->content_size, true));
      }
      at = blocks(at + header.size, input_.size());
      if ((header.descriptor & CHECKSUM_BIT) != 0) at += CHECKSUM_SIZE;
    }
  }

  // The blocks from `at` up to `end` or the frame's last; returns past them.
  std::size_t blocks(std::size_t at, std::size_t end) {
    while (at < end) {
      const BlockHeader block(input_.data() + at);
      if (is_empty_compressed(block)) {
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
    out_.write(bytes);
    written_ = at + length;
  }

  // Everything not yet written up to `end`.
  void finish(std::size_t end) {
    out_.write(input_.substr(written_, end - written_));
    written_ = end;
  }

 private:
  const std::string_view input_;
  const std::vector<MisrecordedFrame>& misrecorded_;
  std::vector<MisrecordedFrame>::const_iterator next_;
  OutputLog& out_;
  std::size_t written_ = 0;
};

// Writes the input up to the last whole record as a complete log: the frames
// before the one it ends in as they are; that frame's blocks up to it as they
// are, behind a header for its new length; and the record bytes past the last
// of those blocks in a raw block that ends the frame.
void write_recovered(std::string_view input, const LogScan& scan,
                     OutputLog& out) {
  if (scan.complete()) {
    out.write(input);
    return;
  }
  const BlockPlace& block = scan.last_record_block();
  const FramePlace& frame = block.frame;
  const std::uint64_t tail = scan.records_end() - block.content;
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
                               scan.records_end() - frame.content, false));
  if (to_its_end) {
    copy.finish(copy.blocks(frame.blocks, block.end));
    if (!block.last) out.write(BlockHeader::encode(0, BlockHeader::RAW, true));
    return;
  }
  copy.finish(copy.blocks(frame.blocks, block.start));
  out.write(BlockHeader::encode(static_cast<std::size_t>(tail),
                                BlockHeader::RAW, true));
  out.write(std::string_view(block.bytes).substr(0, tail));
}

}  // namespace

StateSampleRecovery recover_state_sample_log(const std::string& input,
                                             const std::string& output) {
  if (same_file(input, output)) {
    throw std::runtime_error("output is the input file: " + output);
  }
  const FileBytes file(input);
  LogScan scan(file.view());
  scan.run();
  StateSampleRecovery recovery;
  if (!scan.magic_matched() ||
      (!scan.complete() && !scan.ended_inside_a_frame())) {
    // zstd decodes a whole frame given at once in one call, which reads some
    // frames that it refuses fed a byte at a time (an RLE block in a frame
    // that records no content, for one). What the readers read is never
    // lost: a log they take whole is copied as it is.
    NoStore store;
    LogContentSplitter<NoStore> splitter(store, 0);
    const ZstdStreamEnd whole =
        decode_zstd_stream(file.view(), SAMPLE_FILE_MESSAGES, splitter);
    if (whole.error == 0 && whole.complete && splitter.magic_matched() &&
        splitter.unfinished_bytes() == 0) {
      OutputLog out(output);
      out.write(file.view());
      out.close();
      recovery.samples = splitter.samples();
      recovery.complete = true;
      return recovery;
    }
    if (!scan.magic_matched()) {
      // Not a log at all: as the reader says it, and nothing written.
      require_whole_stream(whole, SAMPLE_FILE_MESSAGES);
      splitter.require_whole_content();
      throw std::runtime_error("bad state sample file magic");
    }
  }
  OutputLog out(output);
  write_recovered(file.view(), scan, out);
  out.close();
  recovery.samples = scan.samples();
  recovery.dropped_bytes = scan.dropped_bytes();
  recovery.complete = scan.complete();
  return recovery;
}

}  // namespace Network

// Private to the library: the first half of recovering a state sample log,
// the scan. It decodes the input one block at a time, as a decoder fed a
// byte at a time would see it, so that a block that fails cannot take the
// content of the blocks before it along, splits the content into records, and
// notes where the last whole record ends and why the reading stopped. Not
// installed.

#ifndef TARNWICK_NETWORK_INTERNAL_RECOVERY_SCAN_H_
#define TARNWICK_NETWORK_INTERNAL_RECOVERY_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "network/internal/zstd_frame.h"

namespace Network {

// Where a frame lies in the input and in the content.
struct FramePlace {
  std::size_t start = 0;      // its magic
  std::size_t blocks = 0;     // its first block
  std::size_t end = 0;        // past its checksum once it is whole, else 0
  std::uint64_t content = 0;  // content before it
  ZstdFrame::FrameHeader header;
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

// A whole frame whose blocks delivered another size than its header records.
struct MisrecordedFrame {
  std::size_t start = 0;           // its magic
  std::uint64_t content_size = 0;  // what it delivered
};

// What the scan found.
struct LogScan {
  enum class Stop {
    END,      // the input ended after a whole frame
    CUT,      // the input ended inside a frame: its writer never closed it
    REFUSED,  // zstd refused the bytes at `stopped_at`: damage
  };
  Stop stop = Stop::END;
  // Past the last input byte that delivered content or ended a frame: what
  // follows was of no use, the damage among it.
  std::size_t stopped_at = 0;

  bool magic_matched = false;
  std::uint64_t samples = 0;        // whole records
  std::uint64_t records_end = 0;    // where the last of them ends, in content
  std::uint64_t dropped_bytes = 0;  // content bytes after it
  BlockPlace last_record_block;     // the block in which it ends

  // What only zstd's stream decoder takes, which the copy mends.
  std::vector<MisrecordedFrame> misrecorded_frames;  // in input order
  bool empty_compressed_block = false;

  // The input is a whole log that every decoder reads alike.
  bool complete() const {
    return stop == Stop::END && dropped_bytes == 0 &&
           misrecorded_frames.empty() && !empty_compressed_block;
  }
};

// Throws "could not allocate zstd sample file decompressor".
LogScan scan_log(std::string_view input);

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_RECOVERY_SCAN_H_

// What a sender knows of one peer of a stream: the newest state the peer
// acknowledged, and whether it asked for a plain packet. StateStreamSender
// holds one; a sender of one stream to many peers holds one for each.
// Private to the library.
//
// The rules:
// - An acknowledgement counts when it names a state sent (below `next`),
//   still held (one of the last `history`), newer than the one that counts
//   already, and sent at or after the peer's last request for a plain
//   packet. Any other changes nothing.
// - The baseline for state `next` is the acknowledged one, while it is held
//   and StreamWire::may_refer allows it; otherwise there is none, and the
//   packet is plain.
// - A request for a plain packet drops the baseline: every packet is plain
//   until the peer acknowledges a state sent from then on, one it decoded
//   after asking.

#ifndef TARNWICK_NETWORK_INTERNAL_STATE_STREAM_ACKNOWLEDGEMENTS_H_
#define TARNWICK_NETWORK_INTERNAL_STATE_STREAM_ACKNOWLEDGEMENTS_H_

#include <cstddef>
#include <cstdint>

#include "network/internal/state_stream_wire.h"

namespace Network {

class StreamAcknowledgements {
 public:
  void acknowledge(std::uint64_t sequence, std::uint64_t next,
                   std::size_t history) noexcept {
    if (sequence >= next || next - sequence > history) return;
    if (sequence < plain_until_) return;
    if (has_acknowledged_ && sequence <= acknowledged_) return;
    acknowledged_ = sequence;
    has_acknowledged_ = true;
  }

  void request_plain(std::uint64_t next) noexcept {
    has_acknowledged_ = false;
    plain_until_ = next;
  }

  // Sets `sequence` to the baseline of state `next` and returns true, or
  // returns false when that packet is plain.
  bool baseline(std::uint64_t next, std::size_t history,
                std::uint64_t& sequence) const noexcept {
    if (!has_acknowledged_ || next - acknowledged_ > history ||
        !StreamWire::may_refer(next, acknowledged_)) {
      return false;
    }
    sequence = acknowledged_;
    return true;
  }

 private:
  std::uint64_t acknowledged_ = 0;
  bool has_acknowledged_ = false;
  // No state sent before this one counts as acknowledged.
  std::uint64_t plain_until_ = 0;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_STATE_STREAM_ACKNOWLEDGEMENTS_H_

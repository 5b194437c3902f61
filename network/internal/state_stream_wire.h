// The stream header as docs/state_stream_format.md lays it out, and the
// rules by which each side places a packet in the stream: which baselines a
// sender may name, and how a receiver reckons the numbers of a packet from
// the 14 bits on the wire. Pure functions, private to the library; the
// sender's coding, the receiver and the multi-client server all go through
// them, so that every side counts the same way.
//
// The rules:
// - A plain packet carries its whole sequence number, so any receiver places
//   it exactly, however late or far ahead it is.
// - A delta or patch packet carries the low 14 bits of its number and its
//   baseline's distance, 1 to MAX_DISTANCE (8191): a sender names only a
//   baseline at most that far back (may_refer).
// - A receiver places it by its baseline: the newest number, at or before
//   the newest it decoded, whose low 14 bits are those of the packet's less
//   the distance (reckon_baseline). That is exact for every packet that
//   arrives less than WINDOW (8192) states after a newer one was decoded
//   (late by at most 8191): its true baseline then lies within 16383 of the
//   newest. A packet that comes out WINDOW or more behind the newest is
//   refused as stale (is_stale), whatever the receiver holds.

#ifndef TARNWICK_NETWORK_INTERNAL_STATE_STREAM_WIRE_H_
#define TARNWICK_NETWORK_INTERNAL_STATE_STREAM_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "network/state_streams.h"

namespace Network::StreamWire {

// The kind in bits 7-6 of the first byte.
enum Kind : unsigned { PLAIN = 0, DELTA_SHORT = 1, DELTA_LONG = 2, PATCH = 3 };
constexpr unsigned KIND_SHIFT = 6;

constexpr std::uint64_t WIRE_MASK = STATE_STREAM_WIRE_SEQUENCES - 1;
constexpr std::uint64_t WINDOW = STATE_STREAM_WIRE_SEQUENCES / 2;
constexpr std::uint32_t SHORT_DISTANCE_MAX = 0xFF;

// A plain packet's third byte: the count of further sequence bytes in bits
// 7-5, then 01000 in bits 4-0. Bit 3 is zstd's reserved bit of a frame
// header descriptor, which a state packet never sets: a receiver of the
// first format, which reads a state packet at that byte, refuses it.
constexpr unsigned PLAIN_MARK = 0x08;
constexpr unsigned PLAIN_MARK_MASK = 0x1F;
constexpr unsigned PLAIN_COUNT_SHIFT = 5;
constexpr std::size_t MAX_SEQUENCE_BYTES = 7;
constexpr std::size_t DICTIONARY_CHECK_SIZE = 4;

// The first 32 bits of a dictionary id, its first 8 hex digits, that a
// plain packet carries.
std::uint32_t dictionary_check(const std::string& id) noexcept;

// The size of the header that write_header writes for `header`'s kind,
// sequence and distance.
std::size_t header_size(const StateStreamHeader& header) noexcept;

// Writes `header` (kind, sequence, dictionary check for a plain packet,
// distance otherwise) at `out`, header_size(header) bytes.
void write_header(const StateStreamHeader& header, char* out) noexcept;

// Whether the state numbered `next` may be coded against state `baseline`.
constexpr bool may_refer(std::uint64_t next, std::uint64_t baseline) {
  return baseline < next && next - baseline <= STATE_STREAM_MAX_DISTANCE;
}

// The baseline that a delta or patch packet with low bits `wire` and
// distance `distance` (1 to MAX_DISTANCE) names, for a receiver whose newest
// decoded state is `newest`: the newest number at or before `newest` with
// the low bits of wire - distance. False when there is none (it would be
// below 0).
constexpr bool reckon_baseline(std::uint32_t wire, std::uint32_t distance,
                               std::uint64_t newest, std::uint64_t& baseline) {
  const std::uint64_t low =
      (wire + STATE_STREAM_WIRE_SEQUENCES - distance) & WIRE_MASK;
  const std::uint64_t behind = (newest - low) & WIRE_MASK;
  if (behind > newest) return false;
  baseline = newest - behind;
  return true;
}

// Whether a packet numbered `sequence` is too far behind `newest` to be
// placed by its 14 bits.
constexpr bool is_stale(std::uint64_t sequence, std::uint64_t newest) {
  return sequence < newest && newest - sequence >= WINDOW;
}

}  // namespace Network::StreamWire

#endif  // TARNWICK_NETWORK_INTERNAL_STATE_STREAM_WIRE_H_

// The stream header, written and read byte for byte.

#include "network/internal/state_stream_wire.h"

#include "network/error.h"

namespace Network {
namespace StreamWire {
namespace {

[[noreturn]] void throw_corrupt_header(const char* what) {
  throw Error(ErrorKind::CorruptPacket,
              std::string("corrupt state stream packet: ") + what);
}

// The bytes of a plain packet's sequence number after its low 14 bits.
std::size_t sequence_bytes(std::uint64_t sequence) {
  std::size_t bytes = 0;
  // Sequence 16383 fits in the low 14 bits and gives 0, while 16384 gives 1. A full 64-bit number
  // leaves 50 bits, so the result is at most 7.
  for (std::uint64_t rest = sequence >> 14; rest != 0; rest >>= 8) ++bytes;
  return bytes;
}

// Any other character counts as 0 instead of failing, so dictionary_check can be noexcept.
unsigned hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

}  // namespace

// Packs up to eight leading hex digits, the first one highest, so an id of "1a2" gives 0x1a2. Ids
// that differ only after the eighth digit share a check.
std::uint32_t dictionary_check(const std::string& id) noexcept {
  std::uint32_t check = 0;
  for (std::size_t digit = 0; digit < 8 && digit < id.size(); ++digit) {
    check = check << 4 | hex_digit(id[digit]);
  }
  return check;
}

// Must agree with what write_header writes, since the coder compares packets and places the body
// by this size. The plain 3 is two bytes of kind and wire sequence plus the descriptor.
std::size_t header_size(const StateStreamHeader& header) noexcept {
  switch (header.kind) {
    case StateStreamKind::Plain:
      return 3 + sequence_bytes(header.sequence) + DICTIONARY_CHECK_SIZE;
    case StateStreamKind::Delta:
      return header.distance <= SHORT_DISTANCE_MAX ? 3 : 4;
    case StateStreamKind::Patch:
      return header.distance <= SHORT_DISTANCE_MAX ? 3 : 5;
  }
  return 0;
}

// Checks nothing: `out` must have room for header_size(header) bytes.
void write_header(const StateStreamHeader& header, char* out) noexcept {
  const auto byte = [](std::uint64_t value) {
    return static_cast<char>(value & 0xFF);
  };
  const std::uint64_t wire = header.kind == StateStreamKind::Plain
                                 ? header.sequence & WIRE_MASK
                                 : header.wire_sequence & WIRE_MASK;
  const bool short_distance = header.distance <= SHORT_DISTANCE_MAX;
  unsigned kind = PLAIN;
  if (header.kind == StateStreamKind::Delta) {
    kind = short_distance ? DELTA_SHORT : DELTA_LONG;
  } else if (header.kind == StateStreamKind::Patch) {
    kind = PATCH;
  }
  // The kind sits above the high bits of the wire sequence in the first byte, and
  // read_state_stream_header splits them at the same KIND_SHIFT.
  out[0] = byte(kind << KIND_SHIFT | wire >> 8);
  out[1] = byte(wire);
  std::size_t at = 2;
  if (header.kind == StateStreamKind::Plain) {
    const std::size_t bytes = sequence_bytes(header.sequence);
    out[at++] = byte(bytes << PLAIN_COUNT_SHIFT | PLAIN_MARK);
    // High byte first. Sequence 0x12345678 has 0x1678 as its low 14 bits, already written above,
    // and 0x48D1 over them, so 0x48 and then 0xD1 go out here.
    for (std::size_t i = bytes; i-- > 0;) {
      out[at++] = byte(header.sequence >> (14 + 8 * i));
    }
    for (std::size_t i = DICTIONARY_CHECK_SIZE; i-- > 0;) {
      out[at++] = byte(header.dictionary >> (8 * i));
    }
    return;
  }
  if (short_distance) {
    out[at] = byte(header.distance);
    return;
  }
  // A zero where a short patch has its distance marks the long form. The two cannot clash, as a
  // distance of 0 is refused by the reader.
  if (header.kind == StateStreamKind::Patch) out[at++] = '\0';
  // Only the low 16 bits of the distance go out, so it must not be above 65535.
  out[at] = byte(header.distance >> 8);
  out[at + 1] = byte(header.distance);
}

}  // namespace StreamWire

// Checks the form of the header alone and sets header.size to where the body starts. Whether the
// baseline is held is for StateStreamReceiver::place to find out.
StateStreamHeader read_state_stream_header(std::string_view packet) {
  using namespace StreamWire;
  if (packet.size() < 2) throw_corrupt_header("truncated header");
  const auto byte = [&](std::size_t at) {
    return static_cast<unsigned char>(packet[at]);
  };
  StateStreamHeader header;
  header.wire_sequence = static_cast<std::uint32_t>(
      (byte(0) & ((1U << KIND_SHIFT) - 1)) << 8 | byte(1));
  const unsigned kind = byte(0) >> KIND_SHIFT;
  if (packet.size() < 3) throw_corrupt_header("truncated header");
  if (kind == PLAIN) {
    const unsigned descriptor = byte(2);
    const std::size_t bytes = descriptor >> PLAIN_COUNT_SHIFT;
    if ((descriptor & PLAIN_MARK_MASK) != PLAIN_MARK) {
      throw_corrupt_header("bad plain header");
    }
    header.size = 3 + bytes + DICTIONARY_CHECK_SIZE;
    if (packet.size() < header.size) throw_corrupt_header("truncated header");
    std::uint64_t high = 0;
    for (std::size_t i = 0; i < bytes; ++i) high = high << 8 | byte(3 + i);
    // 50 bits above the low 14 make 64.
    if (high >> 50 != 0) throw_corrupt_header("bad plain header");
    // Joins the two parts again: a high part of 1 with a wire sequence of 0 is 16384.
    header.sequence = high << 14 | header.wire_sequence;
    for (std::size_t i = 0; i < DICTIONARY_CHECK_SIZE; ++i) {
      header.dictionary = header.dictionary << 8 | byte(3 + bytes + i);
    }
    // The kind is not assigned on this path, so a plain packet relies on the default kind of
    // StateStreamHeader.
    return header;
  }
  header.kind = kind == PATCH ? StateStreamKind::Patch : StateStreamKind::Delta;
  if (kind == DELTA_SHORT || (kind == PATCH && byte(2) != 0)) {
    header.distance = byte(2);
    header.size = 3;
  } else {
    // A long patch has its distance after the zero marker, a long delta right after the wire
    // sequence.
    const std::size_t at = kind == PATCH ? 3 : 2;
    header.size = at + 2;
    if (packet.size() < header.size) throw_corrupt_header("truncated header");
    header.distance = static_cast<std::uint32_t>(byte(at) << 8 | byte(at + 1));
  }
  // Distance 0 would make a state its own baseline. The long forms can still spell it, so the test
  // comes after both branches.
  if (header.distance == 0) throw_corrupt_header("zero baseline distance");
  if (header.distance > STATE_STREAM_MAX_DISTANCE) {
    throw_corrupt_header("baseline too far");
  }
  return header;
}

}  // namespace Network

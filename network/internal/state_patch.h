// Patches: a state as the bytes in which it differs from a baseline, without
// zstd, as the body of a stream's patch packet
// (docs/state_stream_format.md, "Patch packets"); private to the library.
//
// A patch is empty when the state is its baseline. Otherwise it is the
// change of length (zigzag varint), then runs up to its end, each the count
// of bytes left as they are (varint), the count of bytes replaced (varint)
// and those bytes. The state is the baseline cut or extended with zero bytes
// to its new length, the runs written over it from its start.
//
// The rules its users rely on:
// - encode never writes past its limit, and gives up (NO_PATCH) as soon as
//   the patch would pass it, so a caller bounds its cost by the best packet
//   it already has.
// - check reads a patch from the network, whatever its bytes, and accepts
//   only one whose every run lies inside a state of at most max_state_size
//   bytes; apply then writes exactly the size check returned.

#ifndef TARNWICK_NETWORK_INTERNAL_STATE_PATCH_H_
#define TARNWICK_NETWORK_INTERNAL_STATE_PATCH_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace Network::StatePatch {

constexpr std::size_t NO_PATCH = std::numeric_limits<std::size_t>::max();

// The longest varint: 64 bits in groups of 7.
constexpr std::size_t MAX_VARINT_SIZE = 10;

// Writes the patch of `state` against `baseline` into the `limit` bytes at
// `out`; returns its size (0 when the state is the baseline), or NO_PATCH
// when it is longer than `limit`, and then the bytes at `out` are
// unspecified.
std::size_t encode(std::string_view state, std::string_view baseline, char* out,
                   std::size_t limit) noexcept;

// Checks the patch against a baseline of `baseline_size` bytes and returns
// the size of the state it makes. Throws, without reading past the patch:
//   "state packet too large" when that size exceeds `max_state_size`;
//   "state packet buffer too small" when it exceeds `capacity` (within
//   max_state_size);
//   "corrupt state stream packet: bad patch" when a varint runs past the
//   patch or past 64 bits, the length change makes a size below 0 or past
//   2^64 - 1, a run passes the state's end, or the literal bytes of a run
//   pass the patch's end.
std::size_t check(std::string_view patch, std::size_t baseline_size,
                  std::size_t max_state_size, std::size_t capacity);

// Writes the state that a checked patch makes of `baseline` into the `size`
// bytes (check's result) at `state`, which must not overlap the baseline.
void apply(std::string_view patch, std::string_view baseline, char* state,
           std::size_t size) noexcept;

// The varint codec the patch uses: 7 bits a byte, least significant first,
// the top bit set on every byte but the last. Returns the bytes written.
std::size_t put_varint(std::uint64_t value, char* out) noexcept;
std::size_t varint_size(std::uint64_t value) noexcept;

}  // namespace Network::StatePatch

#endif  // TARNWICK_NETWORK_INTERNAL_STATE_PATCH_H_

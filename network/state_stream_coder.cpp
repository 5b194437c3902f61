// The choice of a stream packet: the patch, the delta and the plain packet,
// each tried only when the ones before leave room for it to win.

#include "network/internal/state_stream_coder.h"

#include <cstring>
#include <string>

#include "network/internal/packet_frames.h"
#include "network/internal/state_patch.h"
#include "network/internal/state_stream_wire.h"
#include "network/state_packets.h"

namespace Network {

namespace {

// Passes the level through so that the check runs inside the constructor's initialiser list,
// before the delta encoder is built with that level.
int checked_level(int level) {
  check_compression_level(level);
  return level;
}

}  // namespace

StateStreamCoder::StateStreamCoder(const StatePacketDictionary& dictionary,
                                   int delta_level)
    : plain_(std::make_unique<PacketFrames::Encoder>(dictionary)),
      delta_(std::make_unique<PacketFrames::Encoder>(
          dictionary, checked_level(delta_level))),
      dictionary_check_(StreamWire::dictionary_check(dictionary.id())) {}

StateStreamCoder::~StateStreamCoder() = default;
StateStreamCoder::StateStreamCoder(StateStreamCoder&&) noexcept = default;
StateStreamCoder& StateStreamCoder::operator=(StateStreamCoder&&) noexcept =
    default;

// The chosen body is not copied: body_ points into plain_, delta_ or patch_, so write must follow
// before the next call of code reuses those buffers.
std::size_t StateStreamCoder::code(std::string_view state,
                                   std::uint64_t sequence,
                                   const StreamBaseline* baseline) {
  StateStreamHeader plain;
  plain.kind = StateStreamKind::Plain;
  plain.sequence = sequence;
  plain.wire_sequence =
      static_cast<std::uint32_t>(sequence & StreamWire::WIRE_MASK);
  plain.dictionary = dictionary_check_;
  plain.size = StreamWire::header_size(plain);
  if (baseline == nullptr) {
    body_size_ = plain_->compress(state);
    body_ = plain_->packet();
    header_ = plain;
    return size();
  }

  StateStreamHeader patch;
  patch.kind = StateStreamKind::Patch;
  patch.wire_sequence = plain.wire_sequence;
  patch.distance = static_cast<std::uint32_t>(sequence - baseline->sequence);
  patch.size = StreamWire::header_size(patch);
  // The delta header is sized on its own because the two kinds differ at long distances: 4 bytes
  // for a delta, 5 for a patch.
  StateStreamHeader delta = patch;
  delta.kind = StateStreamKind::Delta;
  delta.size = StreamWire::header_size(delta);

  // The patch works on the bare state, so the padding is cut off here, while the delta encoder
  // below takes the padded form.
  const std::string_view base = baseline->padded.substr(DELTA_PACKET_PAD_SIZE);
  const std::size_t limit = state.size() + PATCH_ALONE;
  PacketFrames::fit(patch_, limit);
  const std::size_t patch_size =
      StatePatch::encode(state, base, patch_.data(), limit);
  // A patch this small is taken at once, without running the delta encoder. The test relies on
  // NO_PATCH being larger than PATCH_ALONE.
  if (patch_size <= PATCH_ALONE) {
    header_ = patch;
    body_ = patch_.data();
    body_size_ = patch_size;
    return size();
  }

  header_ = delta;
  body_size_ = delta_->compress_padded(state, baseline->padded);
  body_ = delta_->packet();
  // NO_PATCH is ruled out first because it is a marker, not a size to add to. Whole packets are
  // compared, headers included, and a tie goes to the patch.
  if (patch_size != StatePatch::NO_PATCH && patch.size + patch_size <= size()) {
    header_ = patch;
    body_ = patch_.data();
    body_size_ = patch_size;
  }
  // Plain is tried only if the best packet so far is larger than the state's size divided by
  // PLAIN_TRIED. It has an encoder of its own, so trying it leaves a delta body in delta_ intact,
  // and it must be strictly smaller to win.
  if (size() * PLAIN_TRIED > state.size()) {
    const std::size_t plain_size = plain_->compress(state);
    if (plain.size + plain_size < size()) {
      header_ = plain;
      body_ = plain_->packet();
      body_size_ = plain_size;
    }
  }
  return size();
}

void StateStreamCoder::write(char* out) const {
  StreamWire::write_header(header_, out);
  if (body_size_ > 0) std::memcpy(out + header_.size, body_, body_size_);
}

}  // namespace Network

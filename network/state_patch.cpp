// Patches: runs of replaced bytes against a baseline, found a word at a time.

#include "network/internal/state_patch.h"

#include <cstring>

#include "network/error.h"

namespace Network::StatePatch {
namespace {

// Equal bytes between two replaced runs that cost less, or no more, to send
// as replaced bytes than as a new run: a new run costs at least its two
// one-byte counts.
constexpr std::size_t MERGED_GAP = 2;

[[noreturn]] void throw_bad_patch() {
  throw Error(ErrorKind::CorruptPacket,
              "corrupt state stream packet: bad patch");
}

std::uint64_t zigzag(std::uint64_t new_size, std::uint64_t old_size) {
  return new_size >= old_size ? (new_size - old_size) << 1
                              : ((old_size - new_size) << 1) - 1;
}

// The bytes of the state and of the baseline, which reads as zero bytes past
// its end.
class Pair {
 public:
  Pair(std::string_view state, std::string_view baseline)
      : state_(state.data()),
        baseline_(baseline.data()),
        size_(state.size()),
        common_(state.size() < baseline.size() ? state.size()
                                               : baseline.size()) {}

  bool differs(std::size_t at) const {
    return at < common_ ? state_[at] != baseline_[at] : state_[at] != '\0';
  }

  // The first position from `at` whose byte differs, or size_.
  std::size_t next_difference(std::size_t at) const {
    while (at + sizeof(std::uint64_t) <= common_) {
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      std::memcpy(&a, state_ + at, sizeof a);
      std::memcpy(&b, baseline_ + at, sizeof b);
      if (a != b) break;
      at += sizeof a;
    }
    while (at < size_ && !differs(at)) ++at;
    return at;
  }

  // The end of the replaced run that starts at `at`, which differs: the run
  // takes in gaps of up to MERGED_GAP equal bytes.
  std::size_t run_end(std::size_t at) const {
    std::size_t end = at + 1;
    for (;;) {
      while (end < size_ && differs(end)) ++end;
      std::size_t next = end;
      while (next < size_ && next - end < MERGED_GAP && !differs(next)) ++next;
      if (next == size_ || !differs(next)) return end;
      end = next;
    }
  }

  std::size_t size() const { return size_; }
  const char* state() const { return state_; }

 private:
  const char* state_;
  const char* baseline_;
  std::size_t size_;
  std::size_t common_;
};

// Reads a varint at `at` of the patch, moving `at` past it.
std::uint64_t read_varint(std::string_view patch, std::size_t& at) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (at == patch.size() || shift >= 64) throw_bad_patch();
    const auto byte = static_cast<unsigned char>(patch[at++]);
    const std::uint64_t bits = byte & 0x7FU;
    // The tenth byte holds bit 63 alone.
    if (shift == 63 && bits > 1) throw_bad_patch();
    value |= bits << shift;
    if ((byte & 0x80U) == 0) return value;
  }
}

}  // namespace

std::size_t varint_size(std::uint64_t value) noexcept {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

std::size_t put_varint(std::uint64_t value, char* out) noexcept {
  std::size_t size = 0;
  while (value >= 0x80) {
    out[size++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out[size++] = static_cast<char>(value);
  return size;
}

std::size_t encode(std::string_view state, std::string_view baseline, char* out,
                   std::size_t limit) noexcept {
  const Pair pair(state, baseline);
  const std::uint64_t change = zigzag(state.size(), baseline.size());
  std::size_t size = varint_size(change);
  if (size > limit) {
    return change == 0 && pair.next_difference(0) == state.size() ? 0
                                                                  : NO_PATCH;
  }
  put_varint(change, out);
  std::size_t done = 0;
  for (;;) {
    const std::size_t start = pair.next_difference(done);
    if (start == pair.size()) break;
    const std::size_t end = pair.run_end(start);
    const std::size_t equal = start - done;
    const std::size_t replaced = end - start;
    const std::size_t run =
        varint_size(equal) + varint_size(replaced) + replaced;
    if (run > limit - size) return NO_PATCH;
    size += put_varint(equal, out + size);
    size += put_varint(replaced, out + size);
    std::memcpy(out + size, pair.state() + start, replaced);
    size += replaced;
    done = end;
  }
  return change == 0 && done == 0 ? 0 : size;
}

std::size_t check(std::string_view patch, std::size_t baseline_size,
                  std::size_t max_state_size, std::size_t capacity) {
  if (patch.empty()) {
    if (baseline_size > max_state_size) {
      throw Error(ErrorKind::SizeOutOfRange, "state packet too large");
    }
    if (baseline_size > capacity) {
      throw Error(ErrorKind::BufferTooSmall, "state packet buffer too small");
    }
    return baseline_size;
  }
  std::size_t at = 0;
  const std::uint64_t change = read_varint(patch, at);
  const std::uint64_t magnitude = change >> 1;
  std::uint64_t size = baseline_size;
  if ((change & 1) == 0) {
    if (magnitude > std::numeric_limits<std::uint64_t>::max() - size) {
      throw_bad_patch();
    }
    size += magnitude;
  } else {
    if (magnitude + 1 > size) throw_bad_patch();
    size -= magnitude + 1;
  }
  if (size > max_state_size)
    throw Error(ErrorKind::SizeOutOfRange, "state packet too large");
  if (size > capacity)
    throw Error(ErrorKind::BufferTooSmall, "state packet buffer too small");
  std::uint64_t done = 0;
  while (at < patch.size()) {
    const std::uint64_t equal = read_varint(patch, at);
    const std::uint64_t replaced = read_varint(patch, at);
    if (equal > size - done || replaced > size - done - equal ||
        replaced > patch.size() - at) {
      throw_bad_patch();
    }
    done += equal + replaced;
    at += static_cast<std::size_t>(replaced);
  }
  return static_cast<std::size_t>(size);
}

void apply(std::string_view patch, std::string_view baseline, char* state,
           std::size_t size) noexcept {
  const std::size_t kept = size < baseline.size() ? size : baseline.size();
  if (kept > 0) std::memcpy(state, baseline.data(), kept);
  if (size > kept) std::memset(state + kept, 0, size - kept);
  if (patch.empty()) return;
  std::size_t at = 0;
  // Checked already: nothing here can fail.
  const auto varint = [&] {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(patch[at++]);
      value |= static_cast<std::uint64_t>(byte & 0x7FU) << shift;
      if ((byte & 0x80U) == 0) return static_cast<std::size_t>(value);
    }
  };
  varint();
  std::size_t done = 0;
  while (at < patch.size()) {
    done += varint();
    const std::size_t replaced = varint();
    if (replaced > 0) std::memcpy(state + done, patch.data() + at, replaced);
    done += replaced;
    at += replaced;
  }
}

}  // namespace Network::StatePatch

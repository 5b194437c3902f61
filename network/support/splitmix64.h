// The tree's support: splitmix64, the one seeded generator of the library,
// the tools, the examples, the tests and the benchmarks. It gives the same
// numbers from the same seed on every platform, unlike the standard
// library's distributions and std::shuffle, so that a seed names one
// shuffle, one sampling or one corpus everywhere. Not installed.

#ifndef TARNWICK_NETWORK_SUPPORT_SPLITMIX64_H_
#define TARNWICK_NETWORK_SUPPORT_SPLITMIX64_H_

#include <cstdint>

namespace Network {

// The number that follows `state`: the state advanced by the golden gamma,
// then mixed so that every input bit reaches every output bit. Also a hash
// of one 64-bit word.
constexpr std::uint64_t splitmix64(std::uint64_t state) {
  std::uint64_t z = state + 0x9e3779b97f4a7c15U;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9U;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebU;
  return z ^ (z >> 31);
}

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    const std::uint64_t value = splitmix64(state_);
    state_ += 0x9e3779b97f4a7c15U;
    return value;
  }
  // Uniform enough for shuffles and test data; `bound` must not be 0.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_SUPPORT_SPLITMIX64_H_

// The tuned search's samples: shuffled, held out, joined.

#include "network/internal/dictionary_samples.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "network/support/splitmix64.h"

namespace Network {
namespace {

// One sample in this many validates in each set, up to the most that scoring
// is worth.
constexpr std::size_t VALIDATION_SHARE = 5;
constexpr std::size_t MAX_VALIDATION_SAMPLES = 20000;

using Contents = std::unordered_set<std::string_view>;

// Marks in `in_set` up to `wanted` samples of `candidates`, in their order,
// that bring at most `wanted_contents` contents not in `held` yet (copies of
// a held content are free: they leave the training part nothing less).
void pick(const SampleIndex& samples,
          const std::vector<std::size_t>& candidates, std::size_t wanted,
          std::size_t wanted_contents, Contents& held,
          std::vector<bool>& in_set) {
  std::size_t brought = 0;
  std::size_t taken = 0;
  for (const std::size_t index : candidates) {
    if (taken == wanted) break;
    const std::string_view content = samples[index];
    if (held.count(content) == 0) {
      if (brought == wanted_contents) continue;
      held.insert(content);
      ++brought;
    }
    in_set[index] = true;
    ++taken;
  }
}

}  // namespace

SampleIndex::SampleIndex(StateSampleView samples)
    : bytes_(samples.bytes()), offsets_(samples.size() + 1, 0) {
  const std::size_t* const sizes = samples.sizes();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    offsets_[i + 1] = offsets_[i] + sizes[i];
    non_empty_ += sizes[i] != 0;
  }
}

JoinedCopy::JoinedCopy(
    const SampleIndex& samples,
    const std::vector<const std::vector<std::size_t>*>& parts) {
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const std::vector<std::size_t>* part : parts) {
    count += part->size();
    for (const std::size_t index : *part) bytes += samples[index].size();
  }
  bytes_.reserve(bytes);
  sizes_.reserve(count);
  for (const std::vector<std::size_t>* part : parts) {
    for (const std::size_t index : *part) {
      bytes_.append(samples[index]);
      sizes_.push_back(samples[index].size());
    }
  }
}

std::vector<std::size_t> shuffled_non_empty(const SampleIndex& samples,
                                            std::uint64_t seed) {
  std::vector<std::size_t> order;
  order.reserve(samples.non_empty());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!samples[i].empty()) order.push_back(i);
  }
  SplitMix64 random(seed);
  for (std::size_t i = order.size(); i > 1; --i) {
    std::swap(order[i - 1], order[static_cast<std::size_t>(random.below(i))]);
  }
  return order;
}

// The newest validate as the nearest to the packets that the dictionary will
// meet (a log in time order may drift); the spread set keeps a log in any
// other order (a merge, host after host) from being judged on its last part
// alone. Copies of one content stay on one side: a candidate that holds a
// whole sample must not score on a copy of it, or the search rewards
// memorizing over what carries to samples not seen yet. The share of
// contents keeps a log of few distinct states from holding them all out.
HeldOut hold_out(const SampleIndex& samples,
                 const std::vector<std::size_t>& order) {
  Contents contents(order.size());
  for (const std::size_t index : order) contents.insert(samples[index]);
  const std::size_t wanted =
      std::min(order.size() / VALIDATION_SHARE, MAX_VALIDATION_SAMPLES);
  const std::size_t wanted_contents = contents.size() / VALIDATION_SHARE;
  contents.clear();  // from here, the held-out contents

  std::vector<std::size_t> newest_first(order);
  std::sort(newest_first.rbegin(), newest_first.rend());
  std::vector<bool> in_newest(samples.size(), false);
  std::vector<bool> in_spread(samples.size(), false);
  pick(samples, newest_first, wanted, wanted_contents, contents, in_newest);
  pick(samples, order, wanted, wanted_contents, contents, in_spread);

  HeldOut held_out;
  for (const std::size_t index : order) {
    if (in_newest[index]) held_out.newest.push_back(index);
    if (in_spread[index]) held_out.spread.push_back(index);
    if (in_newest[index] || in_spread[index]) {
      held_out.held.push_back(index);
    } else if (contents.count(samples[index]) != 0) {
      held_out.left_out.push_back(index);
    } else {
      held_out.training.push_back(index);
    }
  }
  return held_out;
}

}  // namespace Network

// Private to tarnwick-merge-logs: bottom-k over the samples' priorities, the
// fixed count of --max-samples, offered to on a thread of its own. Not
// installed.
//
// Thread safety: offer() from one thread, may_keep() from any thread at
// once beside it; in_input_order() once every offer is done and seen.

#ifndef TARNWICK_TOOLS_MERGE_LOGS_RESERVOIR_H_
#define TARNWICK_TOOLS_MERGE_LOGS_RESERVOIR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace LogMerge {

// A candidate of bottom-k, ordered by its key (priority, log, index): where
// its bytes lie in the arena of whoever holds it, or, when `own`, which of
// the samples held apart it is.
struct Candidate {
  std::uint64_t priority;
  std::uint64_t log;
  std::uint64_t index;
  std::size_t offset;
  std::size_t size;
  bool own = false;
};

// Candidates and their bytes back to back: one allocation for many samples,
// where a string each would cost the allocator more than the decoding.
// A huge sample is held apart instead, as a string of its own moved from
// the reader that decoded it, so that it is never held twice.
struct Candidates {
  std::vector<Candidate> list;
  std::string bytes;
  std::vector<std::string> apart;

  void add(std::uint64_t priority, std::uint64_t log, std::uint64_t index,
           std::string_view sample) {
    list.push_back({priority, log, index, bytes.size(), sample.size()});
    bytes.append(sample.data(), sample.size());
  }
  void add_apart(std::uint64_t priority, std::uint64_t log, std::uint64_t index,
                 std::string&& sample) {
    list.push_back({priority, log, index, apart.size(), sample.size(), true});
    apart.push_back(std::move(sample));
  }
  std::string_view sample(const Candidate& candidate) const {
    if (candidate.own) return apart[candidate.offset];
    return std::string_view(bytes).substr(candidate.offset, candidate.size);
  }
  void clear() {
    list.clear();
    bytes.clear();
    apart.clear();
  }
};

// The `capacity` samples of the smallest keys offered so far. The key order
// is total, so the set kept does not depend on the order of the offers.
// Candidates pile up to half as many again as the capacity and are then cut
// back to it by one selection and one pass that compacts their bytes in place:
// a few steps per candidate, where a heap would take a cache miss per level,
// and never more than 1.5 times the kept bytes held.
class Reservoir {
 public:
  // Candidates a reader gathers before it hands them over as one offer.
  static constexpr std::size_t STAGED_CANDIDATES = 1024;

  explicit Reservoir(std::uint64_t capacity);

  // Whether a sample of this priority could be kept: a lock-free test that
  // spares nearly every sample the copy and the lock once the reservoir has
  // filled.
  bool may_keep(std::uint64_t priority) const {
    return capacity_ != 0 && priority <= bound_.load(std::memory_order_relaxed);
  }

  // Takes the candidates of `staged` that may still be kept, and clears it.
  void offer(Candidates& staged);

  // The samples kept, in input order.
  const Candidates& in_input_order();

 private:
  struct Key {
    std::uint64_t priority;
    std::uint64_t log;
    std::uint64_t index;
  };

  void cut_to_capacity();

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> bound_{UINT64_MAX};
  Candidates pool_;
  std::vector<std::uint64_t> priorities_;  // the cut's scratch
  std::vector<Key> ties_;
};

}  // namespace LogMerge

#endif  // TARNWICK_TOOLS_MERGE_LOGS_RESERVOIR_H_

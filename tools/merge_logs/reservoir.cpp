// Bottom-k by piling up and cutting back: see reservoir.h.

#include "tools/merge_logs/reservoir.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace LogMerge {
namespace {

// The key order: total, so no two candidates tie.
template <typename A, typename B>
bool key_less(const A& a, const B& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  if (a.log != b.log) return a.log < b.log;
  return a.index < b.index;
}

}  // namespace

Reservoir::Reservoir(std::uint64_t capacity) : capacity_(capacity) {
  // Room for as many candidates as pile up before a cut, so that the list
  // never doubles past it; a capacity too large for that grows as it goes.
  if (capacity_ < (std::uint64_t{1} << 24)) {
    const auto most = static_cast<std::size_t>(capacity_ + capacity_ / 2 +
                                               2 * STAGED_CANDIDATES);
    pool_.list.reserve(most);
    priorities_.reserve(most);
  }
}

void Reservoir::offer(Candidates& staged) {
  for (const Candidate& candidate : staged.list) {
    if (candidate.priority > bound_.load(std::memory_order_relaxed)) continue;
    if (candidate.own) {
      pool_.add_apart(candidate.priority, candidate.log, candidate.index,
                      std::move(staged.apart[candidate.offset]));
      continue;
    }
    std::string& bytes = pool_.bytes;
    if (bytes.size() + candidate.size > bytes.capacity()) {
      // Room is made by a cut before any is added, and added a quarter at a
      // time: doubling would hold up to four times the kept bytes.
      cut_to_capacity();
      if (candidate.priority > bound_.load(std::memory_order_relaxed)) {
        continue;
      }
      if (bytes.size() + candidate.size > bytes.capacity()) {
        bytes.reserve(std::max(bytes.size() + candidate.size,
                               bytes.capacity() + bytes.capacity() / 4));
      }
    }
    pool_.add(candidate.priority, candidate.log, candidate.index,
              staged.sample(candidate));
  }
  staged.clear();
  if (pool_.list.size() >= capacity_ + capacity_ / 2 + STAGED_CANDIDATES) {
    cut_to_capacity();
  }
}

const Candidates& Reservoir::in_input_order() {
  cut_to_capacity();
  // Each log's candidates are already in record order: one reader offers
  // them in turn, and a cut keeps their order. So input order is a counting
  // pass by log, where a sort would compare every pair it moves.
  std::vector<Candidate>& list = pool_.list;
  std::vector<std::size_t> starts;
  for (const Candidate& candidate : list) {
    if (candidate.log >= starts.size()) starts.resize(candidate.log + 1);
    ++starts[candidate.log];
  }
  std::size_t start = 0;
  for (std::size_t& count : starts) start += std::exchange(count, start);
  std::vector<Candidate> ordered(list.size());
  for (const Candidate& candidate : list) {
    ordered[starts[candidate.log]++] = candidate;
  }
  list = std::move(ordered);
  return pool_;
}

void Reservoir::cut_to_capacity() {
  std::vector<Candidate>& list = pool_.list;
  if (list.size() <= capacity_) return;
  // The capacity-th smallest priority, selected among copies of the
  // priorities alone (a plain integer select, so that the list itself stays
  // in the order of its bytes); the few candidates of that very priority
  // are then ordered by the whole key.
  priorities_.clear();
  for (const Candidate& candidate : list) {
    priorities_.push_back(candidate.priority);
  }
  const auto last =
      priorities_.begin() + static_cast<std::ptrdiff_t>(capacity_);
  std::nth_element(priorities_.begin(), last - 1, priorities_.end());
  const std::uint64_t bound = *(last - 1);
  std::uint64_t below = 0;
  ties_.clear();
  for (const Candidate& candidate : list) {
    if (candidate.priority < bound) ++below;
    if (candidate.priority == bound) {
      ties_.push_back({candidate.priority, candidate.log, candidate.index});
    }
  }
  std::sort(ties_.begin(), ties_.end(), key_less<Key, Key>);
  const Key largest = ties_[static_cast<std::size_t>(capacity_ - below) - 1];
  // One pass keeps the candidates up to it, their bytes moved towards the
  // front only, and so are the samples held apart.
  std::size_t kept = 0;
  std::size_t to = 0;
  std::size_t apart = 0;
  for (const Candidate& candidate : list) {
    if (candidate.priority > bound ||
        (candidate.priority == bound && key_less(largest, candidate))) {
      continue;
    }
    if (candidate.own) {
      if (apart != candidate.offset) {
        pool_.apart[apart] = std::move(pool_.apart[candidate.offset]);
      }
      list[kept] = candidate;
      list[kept].offset = apart++;
      ++kept;
      continue;
    }
    if (to != candidate.offset) {
      std::memmove(pool_.bytes.data() + to,
                   pool_.bytes.data() + candidate.offset, candidate.size);
    }
    list[kept] = candidate;
    list[kept].offset = to;
    to += candidate.size;
    ++kept;
  }
  list.resize(kept);
  pool_.bytes.resize(to);
  pool_.apart.resize(apart);
  // Nothing above the largest priority kept can enter any more.
  bound_.store(bound, std::memory_order_relaxed);
}

}  // namespace LogMerge

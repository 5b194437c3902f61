// The tuned search: every candidate trained on the samples outside two
// validation sets and scored on both, then the winner trained again on every
// sample.

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/error.h"
#include "network/internal/dictionary_candidates.h"
#include "network/internal/dictionary_samples.h"
#include "network/internal/dictionary_scoring.h"
#include "network/internal/dictionary_training.h"
#include "network/state_dictionary.h"
#include "network/state_packets.h"

namespace Network {
namespace {

// The candidate that every other must beat: zstd's default, listed first.
constexpr std::size_t BASELINE = 0;

// Trains and scores every candidate through `run_all`, each job writing its
// own candidate alone. A refused candidate's failure is kept in
// `refusals`, so that the search can throw it again, kind and all. The
// candidates' training samples are shuffled, or in log order for those that
// take them so: on a log in time order its last ones are the nearest to what
// comes next, and zstd's default scores its trials on their last quarter.
void run_candidates(const SampleIndex& samples, const HeldOut& held,
                    std::uint64_t dict_size, int level,
                    const StateTrainingJobs& run_all,
                    std::vector<StateDictionaryCandidate>& candidates,
                    std::vector<std::exception_ptr>& refusals) {
  const JoinedCopy shuffled(samples, {&held.training});
  std::vector<std::size_t> in_log_order(held.training);
  std::sort(in_log_order.begin(), in_log_order.end());
  const JoinedCopy log_order(samples, {&in_log_order});

  const std::size_t count = candidates.size();
  std::vector<std::exception_ptr> failures(count);
  refusals.assign(count, nullptr);
  std::vector<unsigned char> ran(count, 0);
  run_all(count, [&](std::size_t index) {
    if (index >= count) return;
    ran[index] = 1;
    StateDictionaryCandidate& candidate = candidates[index];
    try {
      candidate.dictionary = train_candidate(
          candidate,
          trains_in_log_order(candidate.trainer) ? log_order.joined()
                                                 : shuffled.joined(),
          dict_size, level);
      // Digested once, for both sets.
      const StatePacketDictionary digested(candidate.dictionary, level);
      StatePacketCompressor compressor(digested);
      candidate.newest_packet_bytes =
          packet_bytes(compressor, samples, held.newest);
      candidate.spread_packet_bytes =
          packet_bytes(compressor, samples, held.spread);
    } catch (const std::runtime_error& refused) {
      candidate.dictionary.clear();
      candidate.error = refused.what();
      refusals[index] = std::current_exception();
    } catch (...) {
      failures[index] = std::current_exception();
    }
  });
  for (std::size_t index = 0; index < count; ++index) {
    if (!ran[index]) {
      throw Error(ErrorKind::InvalidArgument,
                  "tuned dictionary training: a candidate was not run");
    }
    if (failures[index]) std::rethrow_exception(failures[index]);
  }
}

void run_in_order(std::size_t count,
                  const std::function<void(std::size_t)>& job) {
  for (std::size_t index = 0; index < count; ++index) job(index);
}

}  // namespace

StateDictionarySearch search_state_dictionary(
    StateSampleView samples, std::uint64_t dict_size, int level,
    std::uint64_t seed, const StateTrainingJobs& run_all,
    const std::string* trained_default) {
  require_samples(samples.size(), dict_size);
  const SampleIndex index(samples);
  require_non_empty(index.non_empty());
  check_compression_level(level);

  const HeldOut held = hold_out(index, shuffled_non_empty(index, seed));
  StateDictionarySearch search;
  search.newest_validation = held.newest;
  search.spread_validation = held.spread;
  search.left_out = held.left_out;
  search.candidates = tuning_candidates();
  std::vector<std::exception_ptr> refusals;
  run_candidates(index, held, dict_size, level, run_all, search.candidates,
                 refusals);

  // Samples taken whole are no training: where zstd's trainers refuse the
  // samples under every parameter set, the search refuses them as
  // train_state_dictionary does.
  const bool trained = std::any_of(
      search.candidates.begin(), search.candidates.end(),
      [](const StateDictionaryCandidate& candidate) {
        return candidate.error.empty() && is_zstd_training(candidate.trainer);
      });
  search.winner = winner_of(search.candidates, BASELINE);
  if (!trained || search.winner == search.candidates.size()) {
    if (refusals.front()) std::rethrow_exception(refusals.front());
    throw Error(ErrorKind::TrainingFailed, search.candidates.front().error);
  }

  const StateDictionaryCandidate& winner = search.candidates[search.winner];
  if (!trains_in_log_order(winner.trainer)) {
    const JoinedCopy all(index, {&held.held, &held.left_out, &held.training});
    search.dictionary = train_candidate(winner, all.joined(), dict_size, level);
  } else if (winner.trainer == StateDictionaryTrainer::ZSTD_DEFAULT &&
             level == ZSTD_CLEVEL_DEFAULT && trained_default != nullptr) {
    search.dictionary = *trained_default;
  } else {
    const std::vector<std::size_t> sizes = non_empty_sizes(samples);
    search.dictionary = train_candidate(
        winner, {samples.bytes().data(), sizes.data(), sizes.size()}, dict_size,
        level);
  }
  return search;
}

std::string train_tuned_state_dictionary(StateSampleView samples,
                                         std::uint64_t dict_size, int level,
                                         std::uint64_t seed) {
  return search_state_dictionary(samples, dict_size, level, seed, run_in_order)
      .dictionary;
}

}  // namespace Network

// The tuned search's candidates. The one file of the library that uses
// zdict.h's static-linking section (ZDICT_trainFromBuffer_fastCover,
// ZDICT_optimizeTrainFromBuffer_fastCover), which Debian's shared libzstd
// 1.5.4 exports as well.

#define ZDICT_STATIC_LINKING_ONLY
#include "network/internal/dictionary_candidates.h"

#include <zdict.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "network/internal/dictionary_content.h"
#include "network/internal/dictionary_training.h"
#include "network/state_dictionary.h"

namespace Network {
namespace {

constexpr unsigned FASTCOVER_D[] = {6, 8};
constexpr unsigned FASTCOVER_K[] = {16,  28,  50,   88,   155,  273,
                                    481, 849, 1495, 2635, 4645, 8192};
constexpr unsigned FASTCOVER_F = 20;
constexpr unsigned FASTCOVER_ACCEL = 1;
constexpr unsigned DEFAULT_D = 8;
constexpr unsigned DEFAULT_STEPS = 4;
// No cover candidates: zstd 1.5.4's cover trainer sorts through a global
// pointer, so two cover trainings at once (two candidates, or two callers)
// corrupt each other's dictionaries; it also took longer than all the
// fastCover candidates together, for no gain on held-out packets.

// What ZDICT_trainFromBuffer does, the parameters it sets, but finalized for
// `level` rather than for zstd's default level: at that level, byte for byte
// the dictionary of train_state_dictionary.
std::string default_training(const JoinedSamples& samples,
                             std::uint64_t dict_size, int level) {
  std::string dictionary(dict_size, '\0');
  ZDICT_fastCover_params_t params{};
  params.d = DEFAULT_D;
  params.steps = DEFAULT_STEPS;
  params.zParams.compressionLevel = level;
  const std::size_t size = ZDICT_optimizeTrainFromBuffer_fastCover(
      dictionary.data(), dictionary.size(), samples.bytes, samples.sizes,
      static_cast<unsigned>(samples.count), &params);
  return trained_dictionary(std::move(dictionary), size);
}

std::string fastcover(const StateDictionaryCandidate& candidate,
                      const JoinedSamples& samples, std::uint64_t dict_size,
                      int level) {
  std::string dictionary(dict_size, '\0');
  ZDICT_fastCover_params_t params{};
  params.k = candidate.k;
  params.d = candidate.d;
  params.f = FASTCOVER_F;
  params.accel = FASTCOVER_ACCEL;
  params.zParams.compressionLevel = level;
  const std::size_t size = ZDICT_trainFromBuffer_fastCover(
      dictionary.data(), dictionary.size(), samples.bytes, samples.sizes,
      static_cast<unsigned>(samples.count), params);
  return trained_dictionary(std::move(dictionary), size);
}

StateDictionaryCandidate candidate(StateDictionaryTrainer trainer, unsigned d,
                                   unsigned k) {
  StateDictionaryCandidate made;
  made.trainer = trainer;
  made.d = d;
  made.k = k;
  return made;
}

}  // namespace

const char* state_dictionary_trainer_name(StateDictionaryTrainer trainer) {
  switch (trainer) {
    case StateDictionaryTrainer::ZSTD_DEFAULT:
      return "default";
    case StateDictionaryTrainer::WHOLE_SAMPLES:
      return "samples";
    case StateDictionaryTrainer::NEWEST_SAMPLES:
      return "newest";
    case StateDictionaryTrainer::FASTCOVER:
      return "fastcover";
    case StateDictionaryTrainer::DEFAULT_AND_NEWEST:
      return "default+newest";
  }
  return "unknown";
}

std::vector<StateDictionaryCandidate> tuning_candidates() {
  // The default first, as the one that the others must beat; then the jobs
  // that take longest on samples of a kilobyte and more, so that a pool
  // starts them first.
  std::vector<StateDictionaryCandidate> candidates = {
      candidate(StateDictionaryTrainer::ZSTD_DEFAULT, DEFAULT_D, 0),
      candidate(StateDictionaryTrainer::DEFAULT_AND_NEWEST, DEFAULT_D, 0),
      candidate(StateDictionaryTrainer::WHOLE_SAMPLES, WHOLE_SAMPLE_D, 0),
      candidate(StateDictionaryTrainer::NEWEST_SAMPLES, 0, 0),
  };
  for (const unsigned d : FASTCOVER_D) {
    for (const unsigned k : FASTCOVER_K) {
      candidates.push_back(candidate(StateDictionaryTrainer::FASTCOVER, d, k));
    }
  }
  return candidates;
}

bool trains_in_log_order(StateDictionaryTrainer trainer) {
  return trainer == StateDictionaryTrainer::ZSTD_DEFAULT ||
         trainer == StateDictionaryTrainer::NEWEST_SAMPLES ||
         trainer == StateDictionaryTrainer::DEFAULT_AND_NEWEST;
}

bool is_zstd_training(StateDictionaryTrainer trainer) {
  return trainer == StateDictionaryTrainer::ZSTD_DEFAULT ||
         trainer == StateDictionaryTrainer::FASTCOVER;
}

std::string train_candidate(const StateDictionaryCandidate& candidate,
                            const JoinedSamples& samples,
                            std::uint64_t dict_size, int level) {
  switch (candidate.trainer) {
    case StateDictionaryTrainer::ZSTD_DEFAULT:
      return default_training(samples, dict_size, level);
    case StateDictionaryTrainer::WHOLE_SAMPLES:
      return whole_samples(samples, dict_size, level);
    case StateDictionaryTrainer::NEWEST_SAMPLES:
      return newest_samples(samples, dict_size, level);
    case StateDictionaryTrainer::DEFAULT_AND_NEWEST:
      // zstd's content for what the whole log shares, the newest states
      // after it for what comes next: on states that drift, the newest
      // alone lose on the older ones.
      return newest_samples(
          samples, dict_size, level,
          content_of(default_training(samples, dict_size / 2, level)));
    case StateDictionaryTrainer::FASTCOVER:
      break;
  }
  return fastcover(candidate, samples, dict_size, level);
}

}  // namespace Network

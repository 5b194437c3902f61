// Tuned training: the trainer's parameters searched on held-out packets. The
// one file of the library that uses zdict.h's static-linking section
// (ZDICT_trainFromBuffer_fastCover, ZDICT_optimizeTrainFromBuffer_fastCover;
// ZDICT_finalizeDictionary is stable), which Debian's shared libzstd 1.5.4
// exports as well.

#define ZDICT_STATIC_LINKING_ONLY
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <queue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "network/dictionary_training.h"
#include "network/splitmix64.h"
#include "network/state_dictionary.h"
#include "network/state_packets.h"

namespace Network {
namespace {

constexpr unsigned FASTCOVER_D[] = {6, 8};
constexpr unsigned FASTCOVER_K[] = {16,  28,  50,   88,   155,  273,
                                    481, 849, 1495, 2635, 4645, 8192};
constexpr unsigned FASTCOVER_F = 20;
constexpr unsigned FASTCOVER_ACCEL = 1;
// One sample in this many is held out, up to the most that scoring is worth.
constexpr std::size_t VALIDATION_SHARE = 5;
constexpr std::size_t MAX_VALIDATION_SAMPLES = 20000;
// No cover candidates: zstd 1.5.4's cover trainer sorts through a global
// pointer, so two cover trainings at once (two candidates, or two callers)
// corrupt each other's dictionaries; it also took longer than all the
// fastCover candidates together, for no gain on held-out packets.
constexpr char DEFAULT[] = "default";
constexpr char FASTCOVER[] = "fastcover";
constexpr char WHOLE_SAMPLES[] = "samples";
constexpr char NEWEST_SAMPLES[] = "newest";
// Room for the entropy tables that zstd puts before a dictionary's content:
// past the capacity, it cuts the content's end, its most valuable part.
constexpr std::size_t ENTROPY_HEADER_ROOM = 256;
constexpr unsigned WHOLE_SAMPLE_D = 8;
constexpr unsigned WHOLE_SAMPLE_HASH_LOG = 20;
constexpr std::size_t WHOLE_SAMPLE_POOL = 20000;
constexpr double WHOLE_SAMPLE_SLACK = 0.9;

using Random = SplitMix64;

// The non-empty samples back to back, as the trainer takes them: the
// validation samples first, then the copies left out of the search, then the
// candidates' training samples, each part in shuffled order.
struct Shuffled {
  std::string bytes;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> order;   // index in the view of each sample
  std::size_t validation = 0;       // how many come first
  std::size_t training = 0;         // where the training samples begin
  std::size_t training_offset = 0;  // and their first byte
};

Shuffled shuffle(StateSampleView samples, std::uint64_t seed) {
  const std::size_t* const sizes = samples.sizes();
  std::vector<std::size_t> offsets(samples.size());
  std::vector<std::size_t> order;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    offsets[i] = offset;
    offset += sizes[i];
    if (sizes[i] != 0) order.push_back(i);
  }
  Random random(seed);
  for (std::size_t i = order.size(); i > 1; --i) {
    std::swap(order[i - 1], order[static_cast<std::size_t>(random.next() % i)]);
  }
  const auto sample = [&](std::size_t index) {
    return samples.bytes().substr(offsets[index], sizes[index]);
  };

  // The newest samples validate, as the nearest to the packets that the
  // dictionary will meet (a log in time order may drift): a fifth of the
  // samples, from as many as a fifth of their distinct contents. Copies of
  // one sample stay on one side: a candidate that holds a whole sample must
  // not score on a copy of it, or the search rewards memorizing over what
  // carries to samples not seen yet. So older copies of a validation sample
  // take part in neither side, and the share of contents keeps a log of few
  // distinct states from holding them all out.
  std::unordered_set<std::string_view> contents;
  contents.reserve(order.size());
  for (const std::size_t index : order) contents.insert(sample(index));
  const std::size_t wanted =
      std::min(order.size() / VALIDATION_SHARE, MAX_VALIDATION_SAMPLES);
  const std::size_t wanted_contents = contents.size() / VALIDATION_SHARE;
  contents.clear();  // from here, the contents that validate
  enum Side : unsigned char { VALIDATION, LEFT_OUT, TRAINING };
  std::vector<Side> side_of(samples.size(), TRAINING);
  for (std::size_t index = samples.size(), taken = 0;
       index-- > 0 && taken < wanted;) {
    if (sizes[index] == 0) continue;
    if (contents.count(sample(index)) == 0) {
      if (contents.size() == wanted_contents) continue;
      contents.insert(sample(index));
    }
    side_of[index] = VALIDATION;
    ++taken;
  }
  std::vector<std::size_t> sides[3];
  for (const std::size_t index : order) {
    Side side = side_of[index];
    if (side == TRAINING && contents.count(sample(index)) != 0) {
      side = LEFT_OUT;
    }
    sides[side].push_back(index);
  }

  Shuffled shuffled;
  shuffled.validation = sides[VALIDATION].size();
  shuffled.training = shuffled.validation + sides[LEFT_OUT].size();
  shuffled.bytes.reserve(samples.bytes().size());
  shuffled.sizes.reserve(order.size());
  for (const std::vector<std::size_t>& part : sides) {
    if (&part == &sides[TRAINING]) {
      shuffled.training_offset = shuffled.bytes.size();
    }
    for (const std::size_t index : part) {
      shuffled.bytes.append(sample(index));
      shuffled.sizes.push_back(sizes[index]);
      shuffled.order.push_back(index);
    }
  }
  return shuffled;
}

// Samples as the trainer takes them.
struct Joined {
  const char* bytes;
  const std::size_t* sizes;
  std::size_t count;
};

// The distinct hashes of the d-mers of one sample, into `hashes`.
void dmers_of(std::string_view sample, std::vector<std::uint32_t>& hashes) {
  hashes.clear();
  for (std::size_t at = 0; at + WHOLE_SAMPLE_D <= sample.size(); ++at) {
    std::uint64_t value = 0;
    std::memcpy(&value, sample.data() + at, WHOLE_SAMPLE_D);
    hashes.push_back(static_cast<std::uint32_t>((value * 0x9E3779B97F4A7C15U) >>
                                                (64 - WHOLE_SAMPLE_HASH_LOG)));
  }
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

// The dictionary that a zstd call wrote into `dictionary`, `size` bytes of
// it, or its error.
std::string trained(std::string dictionary, std::size_t size) {
  if (ZDICT_isError(size)) {
    throw std::runtime_error(std::string("zstd dictionary training failed: ") +
                             ZDICT_getErrorName(size));
  }
  dictionary.resize(size);
  return dictionary;
}

// The content bytes that fit beside zstd's entropy tables.
std::uint64_t content_room(std::uint64_t dict_size) {
  return dict_size > ENTROPY_HEADER_ROOM ? dict_size - ENTROPY_HEADER_ROOM : 0;
}

// `content` cut to what fits beside zstd's entropy tables (from its
// beginning, so that its end stays), finalized by zstd on `samples`.
std::string finalized(std::string content, const Joined& samples,
                      std::uint64_t dict_size, int level) {
  const std::uint64_t room = content_room(dict_size);
  if (content.size() > room) {
    content.erase(0, content.size() - static_cast<std::size_t>(room));
  }
  std::string dictionary(dict_size, '\0');
  ZDICT_params_t params{};
  params.compressionLevel = level;
  const std::size_t size = ZDICT_finalizeDictionary(
      dictionary.data(), dictionary.size(), content.data(), content.size(),
      samples.bytes, samples.sizes, static_cast<unsigned>(samples.count),
      params);
  return trained(std::move(dictionary), size);
}

// A dictionary whose content is whole samples: greedily, the sample whose
// d-mers not yet covered occur in the most other samples, per byte; the
// first taken goes last, where offsets are cheapest. zstd finalizes it.
std::string whole_samples(const Joined& samples, std::uint64_t dict_size,
                          int level) {
  std::vector<std::size_t> offsets(samples.count + 1, 0);
  for (std::size_t i = 0; i < samples.count; ++i) {
    offsets[i + 1] = offsets[i] + samples.sizes[i];
  }
  const auto sample = [&](std::size_t i) {
    return std::string_view(samples.bytes + offsets[i], samples.sizes[i]);
  };
  std::vector<std::uint32_t> frequency(std::size_t{1} << WHOLE_SAMPLE_HASH_LOG);
  std::vector<std::uint32_t> hashes;
  for (std::size_t i = 0; i < samples.count; ++i) {
    dmers_of(sample(i), hashes);
    for (const std::uint32_t hash : hashes) ++frequency[hash];
  }
  const auto gain = [&](std::size_t i) {
    dmers_of(sample(i), hashes);
    double total = 0;
    for (const std::uint32_t hash : hashes) total += frequency[hash] - 1.0;
    return total / static_cast<double>(samples.sizes[i]);
  };
  // The samples are shuffled, so the first ones are as good a pool as any;
  // more would cost more than they find.
  const std::size_t pool = std::min(samples.count, WHOLE_SAMPLE_POOL);
  std::priority_queue<std::pair<double, std::size_t>> queue;
  for (std::size_t i = 0; i < pool; ++i) {
    const double value = gain(i);
    // Ties by the earlier sample, so that the order is the same everywhere.
    if (value > 0) queue.emplace(value, samples.count - i);
  }
  std::vector<std::size_t> taken;
  std::uint64_t content = 0;
  while (!queue.empty() && content < dict_size) {
    const std::size_t i = samples.count - queue.top().second;
    queue.pop();
    const double value = gain(i);
    if (value <= 0) continue;
    // Within a tenth of the best left is close enough: on samples that all
    // share some runs, every pick lowers every gain a little, and exact
    // greed would score them all again each time.
    if (!queue.empty() && value < WHOLE_SAMPLE_SLACK * queue.top().first) {
      queue.emplace(value, samples.count - i);
      continue;
    }
    taken.push_back(i);
    content += samples.sizes[i];
    for (const std::uint32_t hash : hashes) frequency[hash] = 1;  // covered
  }
  if (taken.empty()) {
    throw std::runtime_error("no sample shares a d-mer with another");
  }
  std::string joined;
  for (auto i = taken.rbegin(); i != taken.rend(); ++i) joined += sample(*i);
  return finalized(std::move(joined), samples, dict_size, level);
}

// The newest samples, each content once, in log order up to the capacity:
// on a stream of states that drift, the newest are the nearest to what comes
// next. `samples` are in log order.
std::string newest_samples(const Joined& samples, std::uint64_t dict_size,
                           int level) {
  const std::uint64_t room = content_room(dict_size);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < samples.count; ++i) offset += samples.sizes[i];
  std::unordered_set<std::string_view> taken;
  std::vector<std::string_view> newest_first;
  std::uint64_t content = 0;
  for (std::size_t i = samples.count; i-- > 0 && content < room;) {
    offset -= samples.sizes[i];
    const std::string_view sample(samples.bytes + offset, samples.sizes[i]);
    if (!taken.insert(sample).second) continue;
    newest_first.push_back(sample);
    content += sample.size();
  }
  std::string joined;
  joined.reserve(static_cast<std::size_t>(content));
  for (auto i = newest_first.rbegin(); i != newest_first.rend(); ++i) {
    joined += *i;
  }
  return finalized(std::move(joined), samples, dict_size, level);
}

// What ZDICT_trainFromBuffer does, the parameters it sets, but finalized for
// `level` rather than for zstd's default level: at that level, byte for byte
// the dictionary of train_state_dictionary.
std::string default_training(const Joined& samples, std::uint64_t dict_size,
                             int level) {
  std::string dictionary(dict_size, '\0');
  ZDICT_fastCover_params_t params{};
  params.d = 8;
  params.steps = 4;
  params.zParams.compressionLevel = level;
  const std::size_t size = ZDICT_optimizeTrainFromBuffer_fastCover(
      dictionary.data(), dictionary.size(), samples.bytes, samples.sizes,
      static_cast<unsigned>(samples.count), &params);
  return trained(std::move(dictionary), size);
}

// The candidate's trainer with its parameters, finalized for the level.
std::string train(const StateDictionaryCandidate& candidate,
                  const Joined& samples, std::uint64_t dict_size, int level) {
  if (candidate.trainer == WHOLE_SAMPLES) {
    return whole_samples(samples, dict_size, level);
  }
  if (candidate.trainer == NEWEST_SAMPLES) {
    return newest_samples(samples, dict_size, level);
  }
  if (candidate.trainer == DEFAULT) {
    return default_training(samples, dict_size, level);
  }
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
  return trained(std::move(dictionary), size);
}

// The packet bytes of the validation samples, exactly as peers would send
// them.
std::uint64_t packet_bytes(const std::string& dictionary, int level,
                           const Shuffled& shuffled) {
  const StatePacketDictionary digested(dictionary, level);
  StatePacketCompressor compressor(digested);
  std::string packet;
  std::uint64_t total = 0;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < shuffled.validation; ++i) {
    compressor.compress(
        std::string_view(shuffled.bytes).substr(offset, shuffled.sizes[i]),
        packet);
    offset += shuffled.sizes[i];
    total += packet.size();
  }
  return total;
}

std::vector<StateDictionaryCandidate> candidates() {
  std::vector<StateDictionaryCandidate> candidates;
  // The default first, so that it wins a tie; then the jobs that take
  // longest on samples of a kilobyte and more, so that a pool starts them
  // first.
  StateDictionaryCandidate plain;
  plain.trainer = DEFAULT;
  plain.d = 8;
  candidates.push_back(std::move(plain));
  StateDictionaryCandidate whole;
  whole.trainer = WHOLE_SAMPLES;
  whole.d = WHOLE_SAMPLE_D;
  candidates.push_back(std::move(whole));
  StateDictionaryCandidate newest;
  newest.trainer = NEWEST_SAMPLES;
  candidates.push_back(std::move(newest));
  for (const unsigned d : FASTCOVER_D) {
    for (const unsigned k : FASTCOVER_K) {
      StateDictionaryCandidate candidate;
      candidate.trainer = FASTCOVER;
      candidate.d = d;
      candidate.k = k;
      candidates.push_back(std::move(candidate));
    }
  }
  return candidates;
}

// The candidates' training samples in log order, as zstd's defaults take
// them in train_state_dictionary: on a log in time order its last ones are
// the nearest to what comes next, and the trainer scores on its last quarter.
class InLogOrder {
 public:
  InLogOrder(StateSampleView samples, const Shuffled& shuffled) {
    const std::size_t* const sizes = samples.sizes();
    std::vector<std::size_t> indices(
        shuffled.order.begin() + static_cast<std::ptrdiff_t>(shuffled.training),
        shuffled.order.end());
    std::sort(indices.begin(), indices.end());
    std::vector<std::size_t> offsets(samples.size() + 1, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      offsets[i + 1] = offsets[i] + sizes[i];
    }
    bytes_.reserve(shuffled.bytes.size() - shuffled.training_offset);
    sizes_.reserve(indices.size());
    for (const std::size_t index : indices) {
      bytes_.append(samples.bytes().substr(offsets[index], sizes[index]));
      sizes_.push_back(sizes[index]);
    }
  }
  Joined joined() const {
    return {bytes_.data(), sizes_.data(), sizes_.size()};
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> sizes_;
};

// The non-empty samples in log order, as the trainer takes them; empty
// samples hold no bytes, so only the sizes need leaving them out.
class NonEmpty {
 public:
  NonEmpty(StateSampleView samples, std::size_t non_empty)
      : bytes_(samples.bytes().data()) {
    sizes_.reserve(non_empty);
    std::copy_if(samples.sizes(), samples.sizes() + samples.size(),
                 std::back_inserter(sizes_),
                 [](std::size_t size) { return size != 0; });
  }
  Joined joined() const { return {bytes_, sizes_.data(), sizes_.size()}; }

 private:
  const char* bytes_;
  std::vector<std::size_t> sizes_;
};

// Whether the candidate trains on samples in log order, not shuffled.
bool in_log_order(const StateDictionaryCandidate& candidate) {
  return candidate.trainer == DEFAULT || candidate.trainer == NEWEST_SAMPLES;
}

// The candidate whose validation packets take the fewest bytes, the earliest
// on a tie; candidates.size() when the trainer refused every one.
std::size_t fewest_packet_bytes(
    const std::vector<StateDictionaryCandidate>& candidates) {
  std::size_t winner = candidates.size();
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const StateDictionaryCandidate& candidate = candidates[index];
    if (!candidate.error.empty()) continue;
    if (winner == candidates.size() ||
        candidate.validation_packet_bytes <
            candidates[winner].validation_packet_bytes) {
      winner = index;
    }
  }
  return winner;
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
  const std::size_t* const sizes = samples.sizes();
  std::size_t non_empty = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) non_empty += sizes[i] != 0;
  require_non_empty(non_empty);
  if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
    throw std::runtime_error("compression level out of range: " +
                             std::to_string(level));
  }

  const Shuffled shuffled = shuffle(samples, seed);
  const Joined training{shuffled.bytes.data() + shuffled.training_offset,
                        shuffled.sizes.data() + shuffled.training,
                        shuffled.sizes.size() - shuffled.training};
  StateDictionarySearch search;
  const auto at = [&](std::size_t position) {
    return shuffled.order.begin() + static_cast<std::ptrdiff_t>(position);
  };
  search.validation.assign(at(0), at(shuffled.validation));
  search.left_out.assign(at(shuffled.validation), at(shuffled.training));
  search.candidates = candidates();

  const InLogOrder log_order(samples, shuffled);
  const Joined log_training = log_order.joined();

  // Each job writes its own candidate and slot alone.
  const std::size_t count = search.candidates.size();
  std::vector<std::exception_ptr> failures(count);
  std::vector<unsigned char> ran(count, 0);
  run_all(count, [&](std::size_t index) {
    if (index >= count) return;
    ran[index] = 1;
    StateDictionaryCandidate& candidate = search.candidates[index];
    try {
      candidate.dictionary =
          train(candidate, in_log_order(candidate) ? log_training : training,
                dict_size, level);
      candidate.validation_packet_bytes =
          packet_bytes(candidate.dictionary, level, shuffled);
    } catch (const std::runtime_error& refused) {
      candidate.dictionary.clear();
      candidate.error = refused.what();
    } catch (...) {
      failures[index] = std::current_exception();
    }
  });
  for (std::size_t index = 0; index < count; ++index) {
    if (!ran[index]) {
      throw std::runtime_error(
          "tuned dictionary training: a candidate was not run");
    }
    if (failures[index]) std::rethrow_exception(failures[index]);
  }

  // Samples taken whole are no training: where zstd's trainers refuse the
  // samples under every parameter set, the search refuses them as
  // train_state_dictionary does.
  const bool trained = std::any_of(
      search.candidates.begin(), search.candidates.end(),
      [](const StateDictionaryCandidate& candidate) {
        return candidate.error.empty() &&
               (candidate.trainer == DEFAULT || candidate.trainer == FASTCOVER);
      });
  search.winner = fewest_packet_bytes(search.candidates);
  if (!trained || search.winner == count) {
    throw std::runtime_error(search.candidates.front().error);
  }

  const StateDictionaryCandidate& winner = search.candidates[search.winner];
  if (!in_log_order(winner)) {
    const Joined all{shuffled.bytes.data(), shuffled.sizes.data(),
                     shuffled.sizes.size()};
    search.dictionary = train(winner, all, dict_size, level);
  } else if (winner.trainer == DEFAULT && level == ZSTD_CLEVEL_DEFAULT &&
             trained_default != nullptr) {
    search.dictionary = *trained_default;
  } else {
    search.dictionary =
        train(winner, NonEmpty(samples, non_empty).joined(), dict_size, level);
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

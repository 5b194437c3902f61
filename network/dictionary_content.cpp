// Dictionaries of whole samples: zstd finalizes the content chosen here.

#include "network/internal/dictionary_content.h"

#include <zdict.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <queue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "network/error.h"
#include "network/internal/dictionary_training.h"

namespace Network {
namespace {

// Room for the entropy tables that zstd puts before a dictionary's content:
// past the capacity, it cuts the content's end, its most valuable part.
constexpr std::size_t ENTROPY_HEADER_ROOM = 256;
constexpr unsigned WHOLE_SAMPLE_HASH_LOG = 20;
constexpr std::size_t WHOLE_SAMPLE_POOL = 20000;
constexpr double WHOLE_SAMPLE_SLACK = 0.9;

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

// The content bytes that fit beside zstd's entropy tables.
std::uint64_t content_room(std::uint64_t dict_size) {
  return dict_size > ENTROPY_HEADER_ROOM ? dict_size - ENTROPY_HEADER_ROOM : 0;
}

// `content` cut to what fits beside zstd's entropy tables (from its
// beginning, so that its end stays), finalized by zstd on `samples`.
std::string finalized(std::string content, const JoinedSamples& samples,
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
  return trained_dictionary(std::move(dictionary), size);
}

}  // namespace

std::string whole_samples(const JoinedSamples& samples, std::uint64_t dict_size,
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
    throw Error(ErrorKind::TrainingFailed,
                "no sample shares a d-mer with another");
  }
  std::string joined;
  for (auto i = taken.rbegin(); i != taken.rend(); ++i) joined += sample(*i);
  return finalized(std::move(joined), samples, dict_size, level);
}

std::string content_of(const std::string& dictionary) {
  const std::size_t header =
      ZDICT_getDictHeaderSize(dictionary.data(), dictionary.size());
  if (ZDICT_isError(header)) return {};
  return dictionary.substr(header);
}

std::string newest_samples(const JoinedSamples& samples,
                           std::uint64_t dict_size, int level,
                           const std::string& front) {
  const std::uint64_t whole_room = content_room(dict_size);
  const std::uint64_t room =
      whole_room > front.size() ? whole_room - front.size() : 0;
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
  std::string joined = front;
  joined.reserve(front.size() + static_cast<std::size_t>(content));
  for (auto i = newest_first.rbegin(); i != newest_first.rend(); ++i) {
    joined += *i;
  }
  return finalized(std::move(joined), samples, dict_size, level);
}

}  // namespace Network

// Private to tarnwick-evaluate-dictionary: what one row of its report
// measures, the trainings and tuned trainings of its second form, and running
// them at once on several threads. Nothing here prints; the caller reports.

#ifndef TARNWICK_TOOLS_EVALUATE_DICTIONARY_EVALUATION_H_
#define TARNWICK_TOOLS_EVALUATE_DICTIONARY_EVALUATION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "network/state_packets.h"
#include "network/state_samples.h"

namespace EvaluateDictionary {

// The figures of one way of sending the evaluated samples, one packet each.
struct Figures {
  std::uint64_t packets = 0;
  std::uint64_t state_bytes = 0;   // total of the states
  std::uint64_t packet_bytes = 0;  // total of what goes on the wire
  std::uint64_t p50_packet_bytes = 0;
  std::uint64_t p99_packet_bytes = 0;
  // Time of the compression loop and of the decompression loop over every
  // sample; negative where nothing is compressed.
  double compress_seconds = -1;
  double decompress_seconds = -1;
};

// Whether zstd takes `dictionary` for one in its own format (8 bytes or more
// that begin with its dictionary magic, 37 A4 30 EC) rather than raw content.
bool in_zstd_dictionary_format(const std::string& dictionary);

// The p-th percentile (0 < p <= 100) by nearest rank: the value at rank
// ceil(p * n / 100), counting from 1, of the n sizes sorted in ascending
// order. Reorders `sizes`; 0 for none.
std::uint64_t nearest_rank(std::vector<std::uint64_t>& sizes, unsigned p);

// The states sent as they are.
Figures measure_raw(Network::StateSampleView samples);

// One stretch of samples compressed and decompressed: each packet's size, in
// order, and the time of each loop.
struct Stretch {
  std::vector<std::uint64_t> sizes;
  double compress_seconds = 0;
  double decompress_seconds = 0;
};

// The figures of `samples` from the stretches that cover them, in order:
// sizes joined, times added (so a speed is that of one core).
Figures summarize(Network::StateSampleView samples,
                  std::vector<Stretch>& stretches);

// A way of sending each evaluated sample as one packet that is compressed:
// with `dictionary` (the empty one for the "no dictionary" row), or, when
// `lag` is not 0, as a delta packet against the sample `lag` places before it
// in the log (none before the log's first: an empty baseline), at the
// dictionary's level; a delta packet does not use the dictionary.
struct Method {
  std::string name;  // the row's, as the mismatch error names it
  const Network::StatePacketDictionary* dictionary = nullptr;
  std::size_t lag = 0;
};

// Samples first .. first + count - 1 of `log` (indices in the log, from 0)
// sent by `method`: each compressed, then each packet decompressed and
// compared. Throws what the packet classes throw, or "state packet round trip
// mismatch: sample " + the sample's index + " with " + the method's name.
Stretch measure_stretch(Network::StateSampleView log, std::size_t first,
                        std::size_t count, const Method& method);

// Fewer samples than this are not worth a thread of their own.
constexpr std::size_t MIN_STRETCH = 1000;

// The figures of every method over samples first .. first + count - 1 of
// `log` (count >= 1), all measured at once on `jobs` threads. With more jobs
// than methods, each method's samples are cut into consecutive stretches of
// at least MIN_STRETCH samples, up to ceil(jobs / methods) of them, one
// thread each; its loop times are then the sums over its stretches.
// progress(done, tasks) follows each stretch measured. Throws the error of
// the first stretch, in method order, that failed.
std::vector<Figures> measure_methods(
    Network::StateSampleView log, std::size_t first, std::size_t count,
    const std::vector<Method>& methods, unsigned jobs,
    const std::function<void(std::size_t done, std::size_t tasks)>& progress);

// One dictionary of the second form.
struct Training {
  std::uint64_t capacity = 0;
  std::string dictionary;  // raw
  double seconds = 0;      // of the trainer call alone
};

// Trains one dictionary per capacity from `samples`, each one call of
// Network::train_state_dictionary, `jobs` at once. Throws the error of the
// first capacity in list order whose training fails, once all have ended.
std::vector<Training> train_dictionaries(
    Network::StateSampleView samples,
    const std::vector<std::uint64_t>& capacities, unsigned jobs,
    const std::function<void(std::size_t done)>& progress);

// Tunes one dictionary per capacity of `defaults` (what train_dictionaries
// made of the same `samples`, which a winning default reuses) from
// `samples`, each one call of Network::search_state_dictionary at `level`
// with `seed`, one capacity after the other, each running its candidates
// `jobs` at once: the same bytes as Network::train_tuned_state_dictionary,
// whatever `jobs` is. Each time is that of its whole search.
// progress(index, done, candidates) follows each candidate of capacity
// `index`; done == candidates while the winner is trained again. Throws the
// error of the first capacity whose search fails.
std::vector<Training> tune_dictionaries(
    Network::StateSampleView samples, const std::vector<Training>& defaults,
    int level, std::uint64_t seed, unsigned jobs,
    const std::function<void(std::size_t index, std::size_t done,
                             std::size_t candidates)>& progress);

// Runs task(0) .. task(count - 1), `jobs` at once: on this thread and up to
// jobs - 1 others. Calls progress(done) under a lock after each task. Once all
// have ended, rethrows the exception of the first task (by index) that
// threw.
void run_parallel(std::size_t count, unsigned jobs,
                  const std::function<void(std::size_t index)>& task,
                  const std::function<void(std::size_t done)>& progress);

}  // namespace EvaluateDictionary

#endif  // TARNWICK_TOOLS_EVALUATE_DICTIONARY_EVALUATION_H_

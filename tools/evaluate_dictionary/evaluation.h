// Private to tarnwick-evaluate-dictionary: what one row of its report
// measures, the trainings of its second form, and running either at once on
// several threads. Nothing here prints; the caller reports.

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

// Each state compressed alone at `level` without a dictionary, in the packet
// form: one zstd frame recording the content size, without checksum,
// dictionary id or magic. Each is decompressed again (the magic put back)
// and compared. Throws "zstd compression failed: " / "zstd decompression
// failed: " + zstd's error name, or the mismatch error below with the name
// "no dictionary".
Stretch measure_without_dictionary(Network::StateSampleView samples, int level,
                                   std::uint64_t first_index);

// Each state compressed alone as a state packet with `dictionary`, then
// decompressed and compared. Throws what the packet classes throw, or
// "state packet round trip mismatch: sample " + its index in the log (from
// 0, the first of `samples` being `first_index`) + " with " + `name`.
Stretch measure_packets(Network::StateSampleView samples,
                        const Network::StatePacketDictionary& dictionary,
                        std::uint64_t first_index, const std::string& name);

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

// Runs task(0) .. task(count - 1), `jobs` at once: on this thread and up to
// jobs - 1 others. Calls progress(done) under a lock after each task. Once all
// have ended, rethrows the exception of the first task (by index) that
// threw.
void run_parallel(std::size_t count, unsigned jobs,
                  const std::function<void(std::size_t index)>& task,
                  const std::function<void(std::size_t done)>& progress);

}  // namespace EvaluateDictionary

#endif  // TARNWICK_TOOLS_EVALUATE_DICTIONARY_EVALUATION_H_

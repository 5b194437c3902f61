// Private to tarnwick-evaluate-dictionary: the plan of its report, one row
// per way of sending the evaluated samples, each row with its method and,
// once measured, its figures; the trainings and tuned trainings of its second
// form; and measuring every row at once on several threads. Nothing here
// prints: how far a long step is goes to a Progress, and the caller reports.

#ifndef TARNWICK_TOOLS_EVALUATE_DICTIONARY_EVALUATION_H_
#define TARNWICK_TOOLS_EVALUATE_DICTIONARY_EVALUATION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/state_packets.h"
#include "network/state_samples.h"
#include "network/state_streams.h"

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
  // Link rows only: the packets that went plain, as delta packets and as
  // patches, and those that arrived (the others were lost) with the bytes of
  // their states, which the decompression loop decoded.
  std::uint64_t plain_packets = 0;
  std::uint64_t delta_packets = 0;
  std::uint64_t patch_packets = 0;
  std::uint64_t arrived_packets = 0;
  std::uint64_t arrived_state_bytes = 0;
};

enum class RowKind { RAW, NO_DICTIONARY, DICTIONARY, DELTA, LINK };

// The longest acknowledgement delay of a link row, in samples. Beyond
// Network::STATE_STREAM_MAX_DISTANCE every packet is plain.
constexpr std::uint64_t MAX_LINK_TICKS = 65535;
// The highest loss of a link row, in percent.
constexpr unsigned MAX_LINK_LOSS = 99;

// How a row's packets are made, at the report's level. RAW: the states as
// they are. NO_DICTIONARY and DICTIONARY: each sample a state packet with
// `dictionary` (the empty one for no dictionary). DELTA: each sample a delta
// packet against the sample `lag` places before it in the log (none before
// the log's first: an empty baseline), which takes no dictionary. LINK: the
// evaluated samples in log order through a Network::StateStreamSender and a
// StateStreamReceiver with the dictionary a peer would hold (the row that
// choose() picks, or the empty dictionary when there is none), the
// receiver's
// acknowledgement of each state reaching the sender `ticks` samples after
// the state was sent, and `loss` percent of the packets and of the
// acknowledgements lost, chosen by splitmix64 from `seed`.
struct Method {
  RowKind kind = RowKind::RAW;
  std::shared_ptr<const Network::StatePacketDictionary> dictionary;
  std::size_t lag = 0;
  std::uint64_t ticks = 0;
  unsigned loss = 0;
  std::uint64_t seed = 0;
};

// One row of the report.
struct Row {
  // "raw", "no dictionary", a path, a capacity, "SIZE tuned", "delta 1",
  // "link 6 5%"
  std::string name;
  Method method;
  Figures figures;  // once measured
  // Dictionary rows only, in the report as they are:
  std::string id;
  std::uint64_t dictionary_bytes = 0;
  // The capacity trained for, or in the first form the raw dictionary's
  // size.
  std::uint64_t capacity = 0;
  std::string file;    // the dictionary file written, if any
  bool tuned = false;  // made by the tuned training
  // Not in zstd's dictionary format, so used as raw content.
  bool raw_content = false;
  double training_seconds = -1;  // second form only

  RowKind kind() const { return method.kind; }
};

struct Report {
  std::string log;
  int level = 3;
  bool trained = false;  // the second form
  std::uint64_t training_samples = 0;
  std::uint64_t first_sample = 0;  // index in the log of the first evaluated
  // raw, no dictionary, one per dictionary, then the delta row and the link
  // row if any
  std::vector<Row> rows;
};

// One dictionary of the second form.
struct Training {
  std::uint64_t capacity = 0;
  std::string dictionary;  // raw
  double seconds = 0;      // of the trainer call alone
};

// ---- The rows of a plan ----

Row raw_row();
// Throws "compression level out of range: " + level.
Row no_dictionary_row(int level);
// The row of a DICTIONARY file, named by its path, holding `raw`. Throws
// what Network::StatePacketDictionary throws.
Row file_row(const std::string& path, const std::string& raw, int level);
// The row of a trained dictionary, or of a tuned one: "SIZE" or "SIZE tuned".
Row trained_row(const Training& training, bool tuned, int level);
Row delta_row(std::uint64_t lag);
// "link TICKS LOSS%"; ticks 1 .. MAX_LINK_TICKS, loss 0 .. MAX_LINK_LOSS.
Row link_row(std::uint64_t ticks, unsigned loss, std::uint64_t seed);

// Whether zstd takes `dictionary` for one in its own format (8 bytes or more
// that begin with its dictionary magic, 37 A4 30 EC) rather than raw content.
bool in_zstd_dictionary_format(const std::string& dictionary);

// ---- Measuring ----

// Where a long step says how far it is, in one line of text; one call at a
// time, from any thread.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void show(const std::string& text) = 0;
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

// Samples first .. first + count - 1 of `log` (indices in the log, from 0)
// sent by the method of `row` (neither RAW nor LINK) at `level`: each
// compressed, then each packet decompressed and compared. Throws what the
// packet classes throw, or "state packet round trip mismatch: sample " + the
// sample's index + " with " + the row's name.
Stretch measure_stretch(Network::StateSampleView log, std::size_t first,
                        std::size_t count, const Row& row, int level);

// The figures of a LINK row over samples first .. first + count - 1 of
// `log`, its plain packets with `dictionary` (the empty dictionary at
// `level` when null): every packet sent, header included, and its compression
// time; the states that arrived, each compared with the one sent, and their
// decompression time. Throws what the stream classes throw, or "state packet
// round trip mismatch: sample " + the sample's index + " with " + the row's
// name.
Figures measure_link(Network::StateSampleView log, std::size_t first,
                     std::size_t count, const Row& row, int level,
                     const Network::StatePacketDictionary* dictionary);

// Fewer samples than this are not worth a thread of their own.
constexpr std::size_t MIN_STRETCH = 1000;

// Measures every row of `report` over samples report.first_sample ..
// report.first_sample + count - 1 of `log` (count >= 1) and sets its
// figures, the rows other than RAW all at once on `jobs` threads. With more
// jobs than such rows, each row's samples are cut into consecutive stretches
// of at least MIN_STRETCH samples, up to ceil(jobs / rows) of them, one
// thread each; its loop times are then the sums over its stretches. A LINK
// row runs whole, as one stream, and first, so that the stretches of the
// other rows fill the threads beside it. Shows
// "evaluating COUNT samples: P%" as stretches end. Throws the error of the
// first stretch, in row order, that failed.
void measure(Report& report, Network::StateSampleView log, std::size_t count,
             unsigned jobs, Progress& progress);

// ---- Training ----

// Trains one dictionary per capacity from `samples`, each one call of
// Network::train_state_dictionary, `jobs` at once, showing "training D/C
// dictionaries on N samples". Throws the error of the first capacity in list
// order whose training fails, once all have ended.
std::vector<Training> train_dictionaries(
    Network::StateSampleView samples,
    const std::vector<std::uint64_t>& capacities, unsigned jobs,
    Progress& progress);

// Tunes one dictionary per capacity of `defaults` (what train_dictionaries
// made of the same `samples`, which a winning default reuses, each for its
// own capacity) from `samples`, each one call of
// Network::search_state_dictionary at `level` with `seed`, one capacity after
// the other, each running its candidates `jobs` at once: the same bytes as
// Network::train_tuned_state_dictionary, whatever `jobs` is. Each time is
// that of its whole search. Shows "tuning SIZE (I/C): D/N candidates on M
// samples", then "... training the best of N candidates again ...". Throws
// the error of the first capacity whose search fails.
std::vector<Training> tune_dictionaries(Network::StateSampleView samples,
                                        const std::vector<Training>& defaults,
                                        int level, std::uint64_t seed,
                                        unsigned jobs, Progress& progress);

}  // namespace EvaluateDictionary

#endif  // TARNWICK_TOOLS_EVALUATE_DICTIONARY_EVALUATION_H_

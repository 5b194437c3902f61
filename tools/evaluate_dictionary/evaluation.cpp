// The rows of the evaluation report, and the measurements behind each.

#include "tools/evaluate_dictionary/evaluation.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "network/support/splitmix64.h"
#include "tools/common/thread_pool.h"
#include "tools/evaluate_dictionary/report.h"

namespace EvaluateDictionary {
namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds on a steady clock, so an adjustment of the system time during a loop cannot
// make the result negative or skew it.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Zero for no samples, since max_element would then return the end pointer, which must not be
// read. The result sizes the decompressor of a stretch and the receiver and packet buffer of a
// link, so it has to cover the very samples they will handle.
std::size_t largest(Network::StateSampleView samples) {
  const std::size_t* sizes = samples.sizes();
  return samples.empty() ? 0 : *std::max_element(sizes, sizes + samples.size());
}

// Room for every packet at once, so that the timed loop never reallocates.
std::size_t packet_bound(Network::StateSampleView samples) {
  std::size_t bound = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    bound +=
        Network::StatePacketCompressor::max_packet_size(samples.sizes()[i]);
  }
  return bound;
}

// The figures that follow from the packet sizes alone.
Figures from_sizes(Network::StateSampleView samples,
                   std::vector<std::uint64_t>& sizes) {
  // The two loop times keep their default of -1, "nothing compressed", and a caller that timed
  // something sets them afterwards. nearest_rank reorders `sizes`, so callers pass a vector whose
  // sample order they no longer need.
  Figures figures;
  figures.packets = sizes.size();
  figures.state_bytes = samples.bytes().size();
  for (const std::uint64_t size : sizes) figures.packet_bytes += size;
  figures.p50_packet_bytes = nearest_rank(sizes, 50);
  figures.p99_packet_bytes = nearest_rank(sizes, 99);
  return figures;
}

std::string count_of(std::size_t done, std::size_t count) {
  return std::to_string(done) + "/" + std::to_string(count);
}

// `index` counts from the start of the log, not of the stretch; callers add their `first` to a
// local index, so that the message points at the same sample however the work was cut.
[[noreturn]] void mismatch(std::uint64_t index, const std::string& name) {
  throw std::runtime_error("state packet round trip mismatch: sample " +
                           std::to_string(index) + " with " + name);
}

}  // namespace

// The default method is already RAW with no dictionary, so the name is all there is to set.
Row raw_row() {
  Row row;
  row.name = "raw";
  return row;
}

Row no_dictionary_row(int level) {
  Row row;
  row.name = "no dictionary";
  // The library's packets with the empty dictionary are zstd's frames
  // without one.
  row.method = {RowKind::NO_DICTIONARY,
                std::make_shared<const Network::StatePacketDictionary>(
                    std::string(), level),
                0};
  return row;
}

// No capacity was trained for here, so the size of the raw dictionary stands in both fields. The
// training time stays at -1, which marks it as absent.
Row file_row(const std::string& path, const std::string& raw, int level) {
  Row row;
  row.name = path;
  row.method = {
      RowKind::DICTIONARY,
      std::make_shared<const Network::StatePacketDictionary>(raw, level), 0};
  row.id = row.method.dictionary->id();
  row.capacity = raw.size();
  row.dictionary_bytes = raw.size();
  row.raw_content = !in_zstd_dictionary_format(raw);
  return row;
}

// The row builds its own packet dictionary from the raw bytes in `training`, at the level given
// here. That object is immutable and shared by pointer, so the stretches of one row can use it
// from several threads.
Row trained_row(const Training& training, bool tuned, int level) {
  Row row;
  row.name = std::to_string(training.capacity) + (tuned ? " tuned" : "");
  row.method = {RowKind::DICTIONARY,
                std::make_shared<const Network::StatePacketDictionary>(
                    training.dictionary, level),
                0};
  row.id = row.method.dictionary->id();
  row.capacity = training.capacity;
  row.dictionary_bytes = training.dictionary.size();
  row.tuned = tuned;
  row.training_seconds = training.seconds;
  return row;
}

// The dictionary stays null on purpose: which one a link uses depends on the figures of the other
// rows, so measure() picks it late and passes it to measure_link.
Row link_row(std::uint64_t ticks, unsigned loss, std::uint64_t seed) {
  Row row;
  row.name = "link " + std::to_string(ticks) + " " + std::to_string(loss) + "%";
  row.method.kind = RowKind::LINK;
  row.method.ticks = ticks;
  row.method.loss = loss;
  row.method.seed = seed;
  return row;
}

// Expects a lag of at least 1. measure_stretch takes a lag of 0 to mean plain state packets and
// then uses the row's dictionary, which is null here.
Row delta_row(std::uint64_t lag) {
  Row row;
  row.name = "delta " + std::to_string(lag);
  row.method = {RowKind::DELTA, nullptr, static_cast<std::size_t>(lag)};
  return row;
}

bool in_zstd_dictionary_format(const std::string& dictionary) {
  // The length test is needed beside the comparison: a string of 4 to 7 bytes could hold the whole
  // magic and still be raw content.
  return dictionary.size() >= 8 &&
         dictionary.compare(0, 4, "\x37\xA4\x30\xEC") == 0;
}

std::uint64_t nearest_rank(std::vector<std::uint64_t>& sizes, unsigned p) {
  if (sizes.empty()) return 0;
  // Adding 99 before the division rounds up. For 10 sizes, p = 50 gives 599 / 100 = 5 and p = 99
  // gives 1089 / 100 = 10, the largest. The lower bound of 1 keeps `rank - 1` from wrapping.
  const std::size_t rank = std::max<std::size_t>(
      1, (sizes.size() * p + 99) / 100);  // ceil(p * n / 100)
  const auto at = sizes.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  // A partial ordering is enough, as one position is read. It runs in linear time on average, and
  // a second call for another percentile works on the reordered vector just as well.
  std::nth_element(sizes.begin(), at, sizes.end());
  return *at;
}

Figures measure_raw(Network::StateSampleView samples) {
  std::vector<std::uint64_t> sizes(samples.sizes(),
                                   samples.sizes() + samples.size());
  return from_sizes(samples, sizes);
}

// Merges the stretches of one row. The percentiles need all the packet sizes together, because
// they cannot be derived from percentiles per stretch. The times are added up, so they are the
// work of all threads, not the time that passed.
Figures summarize(Network::StateSampleView samples,
                  std::vector<Stretch>& stretches) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(samples.size());
  double compress_seconds = 0;
  double decompress_seconds = 0;
  for (Stretch& stretch : stretches) {
    sizes.insert(sizes.end(), stretch.sizes.begin(), stretch.sizes.end());
    // Emptied once merged, so `stretches` cannot be summarized a second time.
    stretch.sizes = {};
    compress_seconds += stretch.compress_seconds;
    decompress_seconds += stretch.decompress_seconds;
  }
  Figures figures = from_sizes(samples, sizes);
  figures.compress_seconds = compress_seconds;
  figures.decompress_seconds = decompress_seconds;
  return figures;
}

Stretch measure_stretch(Network::StateSampleView log, std::size_t first,
                        std::size_t count, const Row& row, int level) {
  const Network::StateSampleView samples = log.subview(first).first(count);
  // The baselines of delta packets, one behind the samples by the lag; the
  // first `lag` samples of the log have none.
  const std::size_t lag = row.kind() == RowKind::DELTA ? row.method.lag : 0;
  // How many samples at the start of this stretch have no baseline. With lag 4, a stretch at 0 has
  // four, one at 2 has two, and one at 1000 has none. The test of `lag > first` keeps the unsigned
  // subtraction from wrapping.
  const std::size_t unbased = std::min(count, lag > first ? lag - first : 0);
  // Baselines may lie before the stretch: with lag 1 and first 1000 they start at sample 999, so
  // cutting a row into stretches does not change which baseline a sample gets. When the whole
  // stretch is unbased the view is left empty, as `first + unbased - lag` could wrap.
  const Network::StateSampleView baselines =
      lag == 0 || unbased == count
          ? Network::StateSampleView()
          : log.subview(first + unbased - lag).first(count - unbased);
  // A delta packet takes no dictionary; its compressor is made of the empty
  // one at the report's level.
  const std::shared_ptr<const Network::StatePacketDictionary> dictionary =
      lag == 0 ? row.method.dictionary
               : std::make_shared<const Network::StatePacketDictionary>(
                     std::string(), level);
  // Both are built before the clock starts, so their setup does not count in either loop time.
  // They belong to this call, while the dictionary may be shared with other threads.
  Network::StatePacketCompressor compressor(*dictionary);
  Network::StatePacketDecompressor decompressor(*dictionary, largest(samples));
  std::string packets;
  packets.reserve(packet_bound(samples));
  std::vector<std::uint64_t> sizes;
  sizes.reserve(count);
  std::string packet;

  // The timed part covers appending the packet and noting its size as well as compressing; for
  // delta packets it also covers copying the baseline.
  Clock::time_point start = Clock::now();
  if (lag == 0) {
    for (const std::string_view state : samples) {
      compressor.compress(state, packet);
      packets += packet;
      sizes.push_back(packet.size());
    }
  } else {
    // The baseline in a buffer of its own, as a peer holds it: at some
    // levels zstd parses a state that follows its prefix in memory, as a
    // sample follows the one before in the log, otherwise.
    std::string held;
    auto baseline = baselines.begin();
    std::size_t index = 0;
    for (const std::string_view state : samples) {
      if (index++ < unbased) {
        held.clear();
      } else {
        // The iterator advances for based samples alone, which keeps it `lag` places behind
        // `state` once the unbased ones have passed.
        held.assign(*baseline++);
      }
      compressor.compress_delta(state, held, packet);
      packets += packet;
      sizes.push_back(packet.size());
    }
  }
  const double compress_seconds = seconds_since(start);

  std::string state;
  // The packets lie end to end without separators, so `sizes` is what finds their borders again.
  // It must stay in sample order until this loop ends.
  const std::string_view all(packets);
  std::size_t offset = 0;
  std::size_t index = 0;
  auto baseline = baselines.begin();
  start = Clock::now();
  for (const std::string_view expected : samples) {
    const std::string_view received = all.substr(offset, sizes[index]);
    offset += sizes[index];
    if (lag == 0) {
      decompressor.decompress(received, state);
    } else {
      decompressor.decompress_delta(
          received, index < unbased ? std::string_view() : *baseline++, state);
    }
    // This comparison is inside the timed loop, so its cost is part of the decompression time.
    // measure_link stops its clock before comparing.
    if (state != expected) mismatch(first + index, row.name);
    ++index;
  }
  const double decompress_seconds = seconds_since(start);

  return {std::move(sizes), compress_seconds, decompress_seconds};
}

void measure(Report& report, Network::StateSampleView log, std::size_t count,
             unsigned jobs, Progress& progress) {
  // The rows are measured in three steps: raw ones at once on this thread, those cut into
  // stretches in the pool, and links last, when the figures that choose their dictionary exist.
  // `links` and `stretched` point into report.rows, so that vector must not grow or shrink
  // meanwhile.
  const auto first = static_cast<std::size_t>(report.first_sample);
  const Network::StateSampleView evaluated = log.subview(first).first(count);
  std::vector<Row*> links;      // each one task, once the others are done
  std::vector<Row*> stretched;  // cut into stretches
  for (Row& row : report.rows) {
    if (row.kind() == RowKind::RAW) {
      row.figures = measure_raw(evaluated);
    } else if (row.kind() == RowKind::LINK) {
      links.push_back(&row);
    } else {
      stretched.push_back(&row);
    }
  }
  const std::size_t rows = links.size() + stretched.size();
  // A report of raw rows alone is complete here and shows no progress.
  if (rows == 0) return;
  // Each stretch's loops time one core.
  const std::size_t stretches = std::max<std::size_t>(
      1, std::min<std::size_t>((jobs + rows - 1) / rows, count / MIN_STRETCH));
  // Rounded up, so the last stretch may be shorter. With 8 jobs, 3 rows and 2500 samples, ceil(8 /
  // 3) = 3 is capped at 2500 / 1000 = 2 stretches of 1250 samples.
  const std::size_t stretch_size = (count + stretches - 1) / stretches;
  // Sized in full beforehand: a task writes to a slot of its own, so the threads need no lock and
  // the order in which they finish does not matter.
  std::vector<std::vector<Stretch>> results(stretched.size(),
                                            std::vector<Stretch>(stretches));
  const std::size_t tasks = stretched.size() * stretches;
  const std::string what = "evaluating " + std::to_string(count) + " samples: ";
  progress.show(what + "0%");
  ToolSupport::ThreadPool pool(
      tasks, jobs,
      [&](std::size_t task) {
        // Tasks are numbered row by row. With 3 stretches per row, task 7 is stretch 1 of row 2.
        const std::size_t row = task / stretches;
        const std::size_t start = task % stretches * stretch_size;
        results[row][task % stretches] = measure_stretch(
            log, first + start, std::min(stretch_size, count - start),
            *stretched[row], report.level);
      },
      [&](std::size_t done) {
        // Integer division rounds down, so 2 of 3 tasks show as 66% and 100% appears once all are
        // done.
        progress.show(what + std::to_string(done * 100 / tasks) + "%");
      });
  // The results may be read only after this, when no task is still writing to them.
  pool.wait();
  for (std::size_t row = 0; row < stretched.size(); ++row) {
    stretched[row]->figures = summarize(evaluated, results[row]);
  }
  // The link's plain packets with the dictionary a peer would be given,
  // which the other rows' figures choose.
  const std::size_t chosen = choose(report);
  const Network::StatePacketDictionary* shipped =
      chosen < report.rows.size() ? report.rows[chosen].method.dictionary.get()
                                  : nullptr;
  for (Row* link : links) {
    link->figures =
        measure_link(log, first, count, *link, report.level, shipped);
  }
}

// Plays both peers on one thread, sample by sample: deliver the acknowledgements that are due,
// send, then receive unless the packet is lost. The position of a sample in the evaluated range
// serves as the clock and as the sequence number expected back.
Figures measure_link(Network::StateSampleView log, std::size_t first,
                     std::size_t count, const Row& row, int level,
                     const Network::StatePacketDictionary* dictionary) {
  const Network::StateSampleView samples = log.subview(first).first(count);
  const Method& method = row.method;
  const Network::StatePacketDictionary empty(std::string(), level);
  const Network::StatePacketDictionary& none =
      dictionary != nullptr ? *dictionary : empty;
  // Room for every state the receiver may still acknowledge, and for some
  // acknowledgements lost beside them; never more than the stream holds.
  const std::size_t history =
      std::min<std::size_t>(static_cast<std::size_t>(method.ticks) + 64,
                            std::max<std::size_t>(count, 1));
  // Delta packets at the report's level, as the delta rows make them.
  Network::StateStreamOptions options;
  options.history = history;
  options.delta_level = level;
  Network::StateStreamSender sender(none, options);
  Network::StateStreamReceiver receiver(none, largest(samples), history);
  std::string packet(
      Network::StateStreamSender::max_packet_size(largest(samples)), '\0');
  std::string state;
  // The acknowledgements on their way: the sample before which each arrives,
  // and the sequence number it carries, in the order they were sent.
  std::deque<std::pair<std::size_t, std::uint64_t>> in_flight;
  Network::SplitMix64 random(method.seed);
  std::vector<std::uint64_t> sizes;
  sizes.reserve(count);
  Figures figures;
  double compress_seconds = 0;
  double decompress_seconds = 0;
  std::size_t index = 0;
  for (const std::string_view sent : samples) {
    // Entries are queued with a constant delay, so arrival times rise from front to back and
    // looking at the front is enough. This comes before the send, so that the sender can already
    // use what has arrived.
    while (!in_flight.empty() && in_flight.front().first <= index) {
      sender.acknowledge(in_flight.front().second);
      in_flight.pop_front();
    }
    // Two draws for every sample, so that one seed loses the same packets
    // and acknowledgements whatever arrived before.
    const bool packet_lost = random.below(100) < method.loss;
    // A loss of 0 loses nothing, as no unsigned draw is below 0. The draw is made even when the
    // packet itself is lost, where its result goes unused.
    const bool acknowledgement_lost = random.below(100) < method.loss;
    // One clock reading ends the send and starts the receive.
    const Clock::time_point start = Clock::now();
    const std::size_t size = sender.send(sent, packet.data(), packet.size());
    const Clock::time_point sent_at = Clock::now();
    compress_seconds += std::chrono::duration<double>(sent_at - start).count();
    // The buffer was sized for the largest sample, so a size of 0 means that this bound does not
    // hold: an error in the program rather than in the log.
    if (size == 0) throw std::logic_error("a stream packet did not fit");
    const std::string_view wire(packet.data(), size);
    sizes.push_back(size);
    // A lost packet still counts in the sizes, the compression time and the plain, delta or patch
    // counts, since the sender did the work; it adds nothing to the arrival figures.
    if (!packet_lost) {
      const std::uint64_t sequence = receiver.receive(wire, state);
      decompress_seconds +=
          std::chrono::duration<double>(Clock::now() - sent_at).count();
      if (sequence != index || state != sent) mismatch(first + index, row.name);
      ++figures.arrived_packets;
      figures.arrived_state_bytes += state.size();
      std::uint64_t acknowledged = 0;
      if (!acknowledgement_lost && receiver.acknowledgement(acknowledged)) {
        // With a delay of 6, the acknowledgement sent after sample 10 is queued for 16 and
        // delivered just before sample 16 is sent. Those due after the last sample are never
        // delivered.
        in_flight.emplace_back(index + method.ticks, acknowledged);
      }
    }
    const Network::StateStreamHeader header =
        Network::read_state_stream_header(wire);
    // The conditional yields the counter itself, so the increment hits exactly one of the three;
    // what is neither plain nor delta counts as a patch.
    ++(header.plain()   ? figures.plain_packets
       : header.delta() ? figures.delta_packets
                        : figures.patch_packets);
    ++index;
  }
  // Copied field by field, because assigning the whole result would wipe the arrival and packet
  // kind counts gathered in the loop.
  const Figures sized = from_sizes(samples, sizes);
  figures.packets = sized.packets;
  figures.state_bytes = sized.state_bytes;
  figures.packet_bytes = sized.packet_bytes;
  figures.p50_packet_bytes = sized.p50_packet_bytes;
  figures.p99_packet_bytes = sized.p99_packet_bytes;
  figures.compress_seconds = compress_seconds;
  figures.decompress_seconds = decompress_seconds;
  return figures;
}

std::vector<Training> train_dictionaries(
    Network::StateSampleView samples,
    const std::vector<std::uint64_t>& capacities, unsigned jobs,
    Progress& progress) {
  const std::string on = " on " + std::to_string(samples.size()) + " samples";
  const auto show = [&](std::size_t done) {
    progress.show("training " + count_of(done, capacities.size()) +
                  " dictionaries" + on);
  };
  show(0);
  // One slot per capacity, filled by index, so the result keeps the order of `capacities`
  // whichever training ends first.
  std::vector<Training> trainings(capacities.size());
  ToolSupport::ThreadPool pool(
      capacities.size(), jobs,
      [&](std::size_t index) {
        Training& training = trainings[index];
        training.capacity = capacities[index];
        // Taken inside the task, so waiting for a free thread is not counted, though sharing the
        // machine with other trainings can lengthen it.
        const Clock::time_point start = Clock::now();
        training.dictionary =
            Network::train_state_dictionary(samples, training.capacity);
        training.seconds = seconds_since(start);
      },
      show);
  pool.wait();
  return trainings;
}

std::vector<Training> tune_dictionaries(Network::StateSampleView samples,
                                        const std::vector<Training>& defaults,
                                        int level, std::uint64_t seed,
                                        unsigned jobs, Progress& progress) {
  const std::string on = " on " + std::to_string(samples.size()) + " samples";
  std::vector<Training> trainings(defaults.size());
  // Capacities go one after the other because the search for one already spreads its candidates
  // over `jobs` threads.
  for (std::size_t index = 0; index < defaults.size(); ++index) {
    Training& training = trainings[index];
    training.capacity = defaults[index].capacity;
    const std::string what = "tuning " + std::to_string(training.capacity) +
                             " (" + count_of(index + 1, defaults.size()) +
                             "): ";
    const auto show = [&](std::size_t done, std::size_t candidates) {
      std::string text = what;
      // When the last candidate is done the search still has work to do, so the text changes
      // instead of standing at N/N.
      if (done < candidates) {
        text += count_of(done, candidates);
        text += " candidates";
      } else {
        text += "training the best of ";
        text += std::to_string(candidates);
        text += " candidates again";
      }
      progress.show(text += on);
    };
    // The library runs its candidates through this pool; which thread takes
    // which candidate changes nothing in the result.
    const auto run_all = [&](std::size_t count,
                             const std::function<void(std::size_t)>& job) {
      show(0, count);
      ToolSupport::ThreadPool pool(
          count, jobs, job, [&](std::size_t done) { show(done, count); });
      // Returns to the library after the jobs have ended, so it can read their results and `job`
      // outlives the threads that call it.
      pool.wait();
    };
    const Clock::time_point start = Clock::now();
    // The default dictionary is passed by address, not copied, so `defaults` must stay unchanged
    // until the search returns.
    training.dictionary = Network::search_state_dictionary(
                              samples, training.capacity, level, seed, run_all,
                              &defaults[index].dictionary)
                              .dictionary;
    training.seconds = seconds_since(start);
  }
  return trainings;
}

}  // namespace EvaluateDictionary

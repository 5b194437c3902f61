// Tarnwick network state dictionaries: train a zstd dictionary from state
// samples (with zstd's default training or a tuned search), pack it as a
// dictionary file, load it back and name it by a 64-bit id
// (docs/dictionary_file_format.md). network/state_packets.h puts a loaded
// dictionary to work.
//
// Thread safety: no function here keeps state between calls, starts a
// thread, takes a lock or touches global state, so they may be called from
// any number of threads at once; search_state_dictionary runs its jobs only
// through the caller's StateTrainingJobs.
//
// Errors: every failure throws Network::Error (network/error.h), a
// std::runtime_error, with the one-line message listed beside each call (see
// network/state_samples.h for their form). The kinds of the messages:
//   TrainingFailed: "no samples available for dictionary training", "no
//     non-empty samples available for dictionary training", "zstd dictionary
//     training failed: " + zstd's error name.
//   InvalidArgument: "dictionary size must be greater than zero",
//     "compression level out of range: " + level, "tuned dictionary
//     training: a candidate was not run".
//   SizeOutOfRange: "too many samples for dictionary training".
//   FileAccess: "could not open file: " + path, "could not read file: " +
//     path.
//   CorruptLog: "zstd dictionary file decompression failed: " + zstd's error
//     name, "truncated zstd dictionary file".
//   OutOfMemory: "could not allocate zstd dictionary file decompressor".
//   CompressionFailed: "zstd dictionary file compression failed: " + zstd's
//     error name.
// Any failure that is zstd running out of memory is OutOfMemory, whatever its
// message.

#ifndef TARNWICK_NETWORK_STATE_DICTIONARY_H_
#define TARNWICK_NETWORK_STATE_DICTIONARY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "network/error.h"
#include "network/export.h"
#include "network/state_sample_view.h"

namespace Network {

// Trains a raw zstd dictionary of at most `dict_size` bytes from the non-empty
// samples, in list order, with zstd's default training parameters; empty
// samples are skipped. Returns the dictionary in zstd's dictionary format,
// ready for ZSTD_createCDict and ZSTD_createDDict.
// Throws, checked in this order before any large buffer is allocated:
//   "no samples available for dictionary training" for an empty list;
//   "dictionary size must be greater than zero";
//   "no non-empty samples available for dictionary training";
//   "too many samples for dictionary training" for more than 4,294,967,295
//   non-empty samples;
// then "zstd dictionary training failed: " + zstd's error name when the
// trainer refuses (too few or too small samples, too small a capacity).
// Never retries with other parameters and never returns a partial dictionary.
// A `dict_size` beyond what the samples can fill (more than four times their
// bytes and 4 KiB) is taken as that much: the same dictionary, without an
// allocation of `dict_size` bytes, so that even 18446744073709551615 trains
// as fast as the samples' own size.
TARNWICK_NETWORK_API std::string train_state_dictionary(
    const std::vector<std::string>& samples, std::uint64_t dict_size);

// The same training from samples held in one buffer, with the same checks,
// messages and result: given the same samples, byte for byte the dictionary
// that the list form returns. Empty samples are skipped.
TARNWICK_NETWORK_API std::string train_state_dictionary(
    StateSampleView samples, std::uint64_t dict_size);

// Tuned training: a search over the trainer's parameters, scored on packets,
// that train_state_dictionary's own training takes part in. It costs about
// 30 trainings where train_state_dictionary makes one with 5 trials, and
// gives packets that are usually a little smaller, most on records that
// repeat themselves or states that drift. The procedure, on the non-empty
// samples (empty ones are skipped):
//  1. shuffle them with `seed` (the same seed, the same order everywhere);
//  2. hold out two validation sets, each at most a fifth of the samples,
//     20,000 samples and a fifth of the distinct ones (with their copies):
//     the newest, the nearest to the packets to come when the log is in time
//     order, and a spread one, the first in shuffled order, which stands for
//     every part of a log that is not (a merge writes host after host, so its
//     newest fifth is the last host's). A sample may be in both. Older copies
//     of a held-out sample are left out of the search, as a candidate must
//     not score on a copy of a sample it was trained on;
//  3. train one candidate per parameter set on the rest: first zstd's
//     default training, as train_state_dictionary makes it, on these samples
//     in log order; then zstd's default training in half the capacity with
//     the newest samples after it (as in the newest samples below; one that
//     wins on states that drift, without losing the older ones); then one
//     made of whole samples: of the first 20,000 shuffled, greedily (within
//     a tenth of the best) the sample whose 8-byte runs not yet taken occur
//     in the most other samples, per byte, up to the capacity, the first
//     taken last, finalized by zstd (a dictionary that wins on small records
//     that repeat themselves); then the newest samples in log order, each
//     content once, up to the capacity less 256 bytes for zstd's tables,
//     finalized by zstd; then, in shuffled order, fastCover with d = 6 and
//     d = 8 for each k of 16, 28, 50, 88, 155, 273, 481, 849, 1495, 2635,
//     4645 and 8192, f = 20, in this order (28 candidates in all);
//  4. score each candidate on each validation set by the bytes of the state
//     packets that a StatePacketDictionary at `level` makes of its samples,
//     one each. A candidate other than the default wins only if its packets
//     take more than 0.5 % fewer bytes than the default's on both sets, so
//     that no slice of the log alone chooses it, nor a gain within the
//     noise; among those, the fewest bytes on the newest set win (the
//     earliest candidate on a tie). Otherwise the default wins. When zstd
//     refuses the default alone, the fewest bytes on both sets together win;
//  5. train the winner's parameters again on every sample, the held-out
//     samples first (the trainer puts what comes first at the dictionary's
//     end, the cheapest to reach), each part shuffled, or in log order for
//     the three that take the samples so (zstd's default training, with the
//     newest or alone, and the newest samples): at zstd's default level (3)
//     a winning default is train_state_dictionary's dictionary.
// Every dictionary is finalized for `level`: its entropy tables are those
// that level finds. The result depends on the samples, the capacity, the
// level and `seed` alone, never on how the candidates are run.
// Throws the messages of train_state_dictionary, checked in the same order,
// then "compression level out of range: " + level outside ZSTD_minCLevel()
// .. ZSTD_maxCLevel(), both before any large buffer is allocated; then
// "zstd dictionary training failed: " + zstd's error name, the first
// candidate's, when zstd's trainers refuse every candidate of theirs (too
// few or too small samples, too small a capacity), or the winner's when it
// refuses the last training. A candidate that the trainer refuses is left out.
// Never returns a partial dictionary.
TARNWICK_NETWORK_API std::string train_tuned_state_dictionary(
    StateSampleView samples, std::uint64_t dict_size, int level,
    std::uint64_t seed);

// Runs job(0), ..., job(count - 1) of a tuned training, each exactly once, in
// any order, on any threads, and returns once all have ended. The jobs are
// independent and never throw: each keeps its own result or error.
using StateTrainingJobs = std::function<void(
    std::size_t count, const std::function<void(std::size_t index)>& job)>;

// The trainer of a candidate of a tuned training.
enum class StateDictionaryTrainer : unsigned char {
  ZSTD_DEFAULT,        // zstd's default training, as train_state_dictionary
  DEFAULT_AND_NEWEST,  // zstd's default in half the room, the newest after
  WHOLE_SAMPLES,       // whole samples, chosen greedily
  NEWEST_SAMPLES,      // the newest samples, each content once
  FASTCOVER,           // fastCover with the candidate's d and k
};

// The trainer's name as the tools print it: "default", "default+newest",
// "samples", "newest" or "fastcover". Throws nothing.
TARNWICK_NETWORK_API const char* state_dictionary_trainer_name(
    StateDictionaryTrainer trainer);

// One candidate of a tuned training.
struct StateDictionaryCandidate {
  StateDictionaryTrainer trainer = StateDictionaryTrainer::ZSTD_DEFAULT;
  unsigned d = 0;  // the dmer size; 0 for the newest samples alone
  unsigned k = 0;  // the segment size; 0 but for fastCover
  // Trained on the samples outside both validation sets; empty when the
  // trainer refused, and then `error` holds its message.
  std::string dictionary;
  std::string error;
  // The packet bytes of each validation set.
  std::uint64_t newest_packet_bytes = 0;
  std::uint64_t spread_packet_bytes = 0;
};

// What a tuned training found.
struct StateDictionarySearch {
  std::string dictionary;  // the winner trained again on every sample
  // Indices in the given view of each validation set's samples, in shuffled
  // order (a sample may be in both), and of the copies of held-out samples
  // left out of the search; the other non-empty samples trained the
  // candidates.
  std::vector<std::size_t> newest_validation;
  std::vector<std::size_t> spread_validation;
  std::vector<std::size_t> left_out;
  std::vector<StateDictionaryCandidate> candidates;  // in candidate order
  std::size_t winner = 0;                            // into candidates
};

// train_tuned_state_dictionary with every candidate's figures, its candidate
// trainings and scorings run through `run_all` (which may run them at once
// on threads of the caller's): the same checks, messages and dictionary.
// Nothing here starts a thread; with run_all running the jobs in order on
// the calling thread this is train_tuned_state_dictionary. A caller that
// has trained train_state_dictionary(samples, dict_size) already may pass it
// as `trained_default`: when the default wins at level 3 it is the result,
// rather than the same training made again (it must be those bytes; at other
// levels it is not used). Throws what train_tuned_state_dictionary throws,
// and "tuned dictionary training: a candidate was not run" when run_all
// returns before running every job.
TARNWICK_NETWORK_API StateDictionarySearch search_state_dictionary(
    StateSampleView samples, std::uint64_t dict_size, int level,
    std::uint64_t seed, const StateTrainingJobs& run_all,
    const std::string* trained_default = nullptr);

// Packs a raw dictionary as the bytes of a dictionary file: exactly one zstd
// frame at compression level 22 whose header records the content size, with
// no checksum and no dictionary id (docs/dictionary_file_format.md). Returns
// the bytes; despite its name it writes no file, the caller stores them.
// Throws "zstd dictionary file compression failed: " + zstd's error name.
TARNWICK_NETWORK_API std::string compress_state_dictionary_file(
    const std::string& dictionary);

// Returns the dictionary id: 16 lower-case hexadecimal digits, leading zeros
// included, of a 64-bit FNV-1a hash of the raw dictionary's bytes with the
// offset basis 0x14650fb0739d0383 (not FNV's published one). Take it of the
// raw dictionary, as read_state_dictionary_file returns it, not of the packed
// file: the id of "" is "14650fb0739d0383", of "abc" "e16801510db89efd".
// Throws nothing of its own.
TARNWICK_NETWORK_API std::string state_dictionary_id(
    const std::string& dictionary);

// Loads a dictionary file and returns the raw dictionary. A file that begins
// with the zstd frame magic 28 B5 2F FD is decompressed; any other file (an
// empty one included) is returned unchanged as a raw dictionary. Neither form
// is checked for being a valid zstd dictionary.
// Throws "could not open file: " + path, "could not read file: " + path,
// "could not allocate zstd dictionary file decompressor",
// "zstd dictionary file decompression failed: " + zstd's error name, or
// "truncated zstd dictionary file". A file that begins with the frame magic
// and fails to decompress is never returned as a raw dictionary.
TARNWICK_NETWORK_API std::string read_state_dictionary_file(
    const std::string& path);

}  // namespace Network

#endif  // TARNWICK_NETWORK_STATE_DICTIONARY_H_

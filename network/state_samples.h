// Tarnwick network state samples: record serialized state into a compressed
// state sample log, train a zstd dictionary from the samples, pack it as a
// dictionary file, load it back and name it by a 64-bit id.
//
// Typical use. In the application, while it runs:
//
//   Network::StateSampleWriter log("state.log", 16);  // drops samples < 16 B
//   log.write_record(serialized_state);               // once per sample
//   log.flush();  // now and then: what a crash must not lose
//   log.close();  // or let the writer go out of scope
//
// Offline, `tarnwick-compile-dictionary state.log dict.bin` (or the three
// calls read_state_sample_buffer, train_state_dictionary and
// compress_state_dictionary_file) makes the dictionary file; a log whose
// host crashed before closing it is first saved with
// `tarnwick-recover-log state.log saved.log` (recover_state_sample_log).
// Back in every peer, the dictionary file is loaded and put to work through
// network/state_packets.h:
//
//   const Network::StatePacketDictionary dictionary(
//       Network::read_state_dictionary_file("dict.bin"));
//   Network::StatePacketCompressor compressor(dictionary);  // per thread
//
// and Network::state_dictionary_id (dictionary.id()) names the dictionary, so
// that peers can agree on which one they use. The dictionary is zstd's own
// format, so zstd's dictionary API takes it as well.
//
// Thread safety: no function here keeps state between calls, starts a
// thread, takes a lock or touches global state, so the free functions may be
// called from any number of threads at once. A StateSampleWriter is not
// synchronised: calls on one writer must not overlap, while separate writers
// on separate paths are independent.
//
// Errors: every failure is reported by throwing std::runtime_error whose
// what() is a one-line message, listed below with each operation; nothing
// returns an error code, prints or exits. A message is a fixed lower-case
// text, followed where shown by a path, the C library's strerror text or
// zstd's error name (ZSTD_getErrorName, ZDICT_getErrorName); none ends with a
// full stop or a newline. Running out of memory throws std::bad_alloc or
// std::length_error from the standard library, unchanged.
//
// Files: the functions read the files they are given and never change them;
// only StateSampleWriter and recover_state_sample_log create or truncate a
// file, and nothing here ever deletes one. Nothing is read from the
// environment or a configuration file.
//
// Byte strings: files, samples, dictionaries and ids are held in std::string
// as owned byte containers; they may contain zero bytes. Every result is
// returned by value and belongs to the caller.

#ifndef TARNWICK_NETWORK_STATE_SAMPLES_H_
#define TARNWICK_NETWORK_STATE_SAMPLES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/export.h"

struct ZSTD_CCtx_s;  // zstd's compression stream, from <zstd.h>

namespace Network {

// Returns the whole content of the file at `path`, read to its end.
// Throws "could not open file: " + path when the file cannot be opened (a path
// with an embedded NUL byte included), and "could not read file: " + path when
// reading fails after opening (a directory, an I/O error). Never returns a
// partial content.
TARNWICK_NETWORK_API std::string read_file_bytes(const std::string& path);

// Reads a state sample log: one or more zstd frames whose joined content is
// the 6-byte magic "MSMP1\0" followed by records, each a 4-byte big-endian
// length and that many payload bytes (docs/state_sample_log_format.md).
// Returns one sample per record in file order, empty samples included. With
// `max_samples` not 0, returns at most that many and leaves the content after
// the last one returned unexamined; the whole stream is still decoded, so a
// damaged frame anywhere still fails. The records are split while the stream
// decodes, in one pass: the whole content is never held at once, and a
// decoding error anywhere wins over a magic or record error before it.
// Throws, checked in this order:
//   "could not open file: " + path, "could not read file: " + path;
//   "could not allocate zstd sample file decompressor";
//   "zstd sample file decompression failed: " + zstd's error name, for a
//   file that is not zstd data;
//   "truncated zstd sample file" when the bytes end inside a frame (a log
//   whose writer was never closed); stray bytes after the last frame give one
//   of these two;
//   "bad state sample file magic" when the content is shorter than six bytes
//   or does not begin with the magic (an empty file included);
//   "truncated state sample record" when a length field or a payload runs past
//   the end of the content.
// Never returns some of the samples of a log that fails.
TARNWICK_NETWORK_API std::vector<std::string> read_state_sample_file(
    const std::string& path, std::uint64_t max_samples = 0);

// A read-only view of samples held back to back in one buffer, beside their
// sizes: what a StateSampleBuffer holds, or a stretch of it. It iterates as
// std::string_view, one per sample in log order, empty samples included. It
// does not own the bytes; the buffer it was taken from must outlive it.
class StateSampleView {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return {bytes_, *size_}; }
    const_iterator& operator++() {
      bytes_ += *size_++;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.size_ == b.size_;
    }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) {
      return a.size_ != b.size_;
    }

   private:
    friend class StateSampleView;
    const_iterator(const char* bytes, const std::size_t* size)
        : bytes_(bytes), size_(size) {}
    const char* bytes_ = nullptr;
    const std::size_t* size_ = nullptr;
  };

  // No samples.
  StateSampleView() = default;

  // The samples whose sizes are sizes[0], ..., sizes[count - 1], held back to
  // back in `bytes`; the sizes must add up to bytes.size().
  StateSampleView(std::string_view bytes, const std::size_t* sizes,
                  std::size_t count)
      : bytes_(bytes), sizes_(sizes), count_(count) {}

  // The number of samples, empty ones included.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Every payload back to back, in order.
  std::string_view bytes() const { return bytes_; }
  // The payload sizes, size() of them.
  const std::size_t* sizes() const { return sizes_; }

  const_iterator begin() const { return {bytes_.data(), sizes_}; }
  const_iterator end() const {
    return {bytes_.data() + bytes_.size(), sizes_ + count_};
  }

  // The first `count` samples, or all of them when there are fewer.
  TARNWICK_NETWORK_API StateSampleView first(std::size_t count) const;
  // Every sample after the first `offset`, or none when there are fewer.
  TARNWICK_NETWORK_API StateSampleView subview(std::size_t offset) const;

 private:
  std::string_view bytes_;
  const std::size_t* sizes_ = nullptr;
  std::size_t count_ = 0;
};

// A sample list held as one buffer: every payload back to back in log order,
// beside the list of their sizes, laid out as zstd's dictionary trainer takes
// it. It iterates as std::string_view, like its view. Movable, not copyable;
// a moved-from buffer is empty.
class StateSampleBuffer {
 public:
  using const_iterator = StateSampleView::const_iterator;

  StateSampleBuffer() = default;
  StateSampleBuffer(StateSampleBuffer&& other) noexcept
      : bytes_(std::move(other.bytes_)),
        byte_count_(std::exchange(other.byte_count_, 0)),
        byte_capacity_(std::exchange(other.byte_capacity_, 0)),
        sizes_(std::move(other.sizes_)) {
    other.sizes_.clear();
  }
  StateSampleBuffer& operator=(StateSampleBuffer&& other) noexcept {
    StateSampleBuffer taken(std::move(other));
    std::swap(bytes_, taken.bytes_);
    std::swap(byte_count_, taken.byte_count_);
    std::swap(byte_capacity_, taken.byte_capacity_);
    std::swap(sizes_, taken.sizes_);
    return *this;
  }
  StateSampleBuffer(const StateSampleBuffer&) = delete;
  StateSampleBuffer& operator=(const StateSampleBuffer&) = delete;

  // Appends one sample (possibly empty) after the others.
  TARNWICK_NETWORK_API void append(std::string_view sample);

  std::size_t size() const { return sizes_.size(); }
  bool empty() const { return sizes_.empty(); }
  std::string_view bytes() const { return {bytes_.get(), byte_count_}; }
  const std::vector<std::size_t>& sizes() const { return sizes_; }

  StateSampleView view() const {
    return {bytes(), sizes_.data(), sizes_.size()};
  }
  operator StateSampleView() const { return view(); }  // NOLINT: a view
  const_iterator begin() const { return view().begin(); }
  const_iterator end() const { return view().end(); }

 private:
  friend class StateSampleBufferFiller;  // the log reader's, fills in place

  struct Free {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  // malloc'd, so that growing a large buffer remaps its pages instead of
  // holding an old and a new copy at once.
  std::unique_ptr<char, Free> bytes_;
  std::size_t byte_count_ = 0;
  std::size_t byte_capacity_ = 0;
  std::vector<std::size_t> sizes_;
};

// Reads a state sample log as read_state_sample_file does, with the same
// checks, messages and order, but into one buffer: the samples take their
// payload bytes and one size each, and nothing else. This is the form to
// train from: the trainer reads the buffer in place.
TARNWICK_NETWORK_API StateSampleBuffer read_state_sample_buffer(
    const std::string& path, std::uint64_t max_samples = 0);

// Reads a state sample log as a stream, one sample at a time, in file order:
// the file is read in pieces and each record is handed over as it decodes, so
// that memory stays bounded whatever the log's size: zstd's window (2 MiB
// for a StateSampleWriter's log, at most 8 MiB up to zstd's level 19, at most
// 128 MiB, the most zstd decodes, for --ultra or --long frames), a few hundred
// KiB and the largest sample. Pipes and other files that cannot seek are read
// as well as regular ones. Empty samples are samples: a record of length 0 is
// handed over as an empty view. Movable, not copyable; a moved-from reader
// is at its end. Not synchronised: calls on one reader must not overlap.
//
// It checks what read_state_sample_file checks, with the same messages, but
// raises each error where it meets it, after handing over every sample before
// it, so that the samples before an error are always the log's first ones.
// Therefore these outcomes can differ from read_state_sample_file's on the
// same bytes (the samples before the error never do):
//   - "bad state sample file magic" is raised as soon as six bytes of content
//     have decoded wrong, where the whole-log reader would report a zstd
//     error met later in the stream;
//   - zstd's error name may differ for the same damage, since zstd is given
//     the file a piece at a time rather than whole;
//   - "could not read file: " + path comes when the read fails, after the
//     samples decoded before it, where the whole-log reader reads the whole
//     file before decoding any of it.
// "truncated state sample record" is raised at the end of a complete stream,
// as the whole-log reader does.
class StateSampleReader {
 public:
  // Opens the log at `path`.
  // Throws "could not open file: " + path, or
  // "could not allocate zstd sample file decompressor".
  TARNWICK_NETWORK_API explicit StateSampleReader(const std::string& path);
  TARNWICK_NETWORK_API ~StateSampleReader();
  TARNWICK_NETWORK_API StateSampleReader(StateSampleReader&& other) noexcept;
  TARNWICK_NETWORK_API StateSampleReader& operator=(
      StateSampleReader&& other) noexcept;
  StateSampleReader(const StateSampleReader&) = delete;
  StateSampleReader& operator=(const StateSampleReader&) = delete;

  // Sets `sample` to the next sample and returns true; the view stays valid
  // until the next call. Returns false at the end of a complete log, and
  // again on every later call.
  // Throws "could not read file: " + path;
  // "zstd sample file decompression failed: " + zstd's error name;
  // "truncated zstd sample file" when the bytes end inside a frame;
  // "bad state sample file magic"; "truncated state sample record". Once one
  // of these is raised, every later call raises it again.
  TARNWICK_NETWORK_API bool next(std::string_view& sample);

 private:
  class Stream;
  std::unique_ptr<Stream> stream_;
};

// What recover_state_sample_log made of a log.
struct StateSampleRecovery {
  std::uint64_t samples = 0;  // records written to the output, empty included
  bool complete = false;      // the input was a whole log, nothing was lost
  std::uint64_t dropped_bytes = 0;  // content after the last whole record
};

// Recovers a state sample log that was never closed (its host crashed), or
// that is damaged: writes every whole record that decodes before the bytes
// end, or before the first block that zstd refuses, to `output` as a
// complete log. The input is decoded one block at a time, so the records kept
// are those of the content that a zstd decoder fed one byte at a time
// delivers: never fewer than `zstd -d` writes out before it stops. Nothing is
// compressed again: a complete log, or one that read_state_sample_file takes
// whole, is copied byte for byte; otherwise the
// output holds the input's frames up to the one in which the last whole
// record ends, and of that frame its compressed blocks up to that record,
// behind a header rewritten for the shortened frame (no checksum and no
// content size), then one raw block with the record bytes past the last of
// those blocks. A frame that records a size its blocks do not deliver keeps
// its blocks behind a header without a size, an empty compressed block
// becomes an empty raw one, and either makes the log incomplete
// (docs/state_sample_log_format.md). `input` is only read, and held in
// memory while it is recovered.
// Throws, checked in this order:
//   "output is the input file: " + output when both paths name one file
//   (through links too), before either is touched;
//   the messages of read_state_sample_file, up to and including "bad state
//   sample file magic", when not even the magic decodes: the input is no
//   state sample log, and `output` is left untouched;
//   "could not open state sample log: ", "write state sample log: " or
//   "close state sample log: " + strerror text, as StateSampleWriter has
//   them, for `output`, which is opened only once the input has been
//   decoded; a failure after that may leave it partly written.
// A log whose magic decodes but which holds no whole record gives a complete
// log with no samples.
TARNWICK_NETWORK_API StateSampleRecovery
recover_state_sample_log(const std::string& input, const std::string& output);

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
// repeat themselves, and never larger on the validation set than the
// default's. The procedure, on the non-empty samples (empty ones are
// skipped):
//  1. hold the newest fifth out for validation, at most 20,000 samples and
//     at most a fifth of the distinct ones (with their copies among the
//     newest): the newest are the nearest to the packets to come. Older
//     copies of a validation sample are left out of the search, as a
//     candidate must not score on a copy of a sample it was trained on;
//  2. shuffle the rest with `seed` (the same seed, the same order
//     everywhere), as the trainer cuts its samples into epochs by position;
//  3. train one candidate per parameter set on the rest: first zstd's
//     default training, as train_state_dictionary makes it, on these samples
//     in log order; then one made of whole samples: of the first 20,000
//     shuffled, greedily (within a tenth of the best) the sample whose
//     8-byte runs not yet taken occur in the most other samples, per byte,
//     up to the capacity, the first taken last, finalized by zstd (a
//     dictionary that wins on small records that repeat themselves); then
//     the newest samples in log order, each content once, up to the
//     capacity less 256 bytes for zstd's tables, finalized by zstd (one that
//     wins on states that drift); then, in shuffled order, fastCover with
//     d = 6 and d = 8 for each k of 16, 28, 50, 88, 155, 273, 481, 849, 1495,
//     2635, 4645 and 8192, f = 20, in this order (27 candidates in all);
//  4. score each candidate by the bytes of the state packets that a
//     StatePacketDictionary at `level` makes of the validation samples, one
//     each, and take the fewest (the earliest candidate on a tie);
//  5. train the winner's parameters again on every sample, the validation
//     samples first (the trainer puts what comes first at the dictionary's
//     end, the cheapest to reach), each part shuffled, or in log order for
//     the default training and the newest samples: at zstd's default level
//     (3) a winning default is train_state_dictionary's dictionary.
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

// One candidate of a tuned training.
struct StateDictionaryCandidate {
  // "default" for zstd's default training, "fastcover", "samples" for whole
  // samples, or "newest" for the newest samples
  std::string trainer;
  unsigned d = 0;  // the dmer size
  unsigned k = 0;  // the segment size; 0 for the default and whole samples
  // Trained on the samples outside the validation set; empty when the
  // trainer refused, and then `error` holds its message.
  std::string dictionary;
  std::string error;
  std::uint64_t validation_packet_bytes = 0;
};

// What a tuned training found.
struct StateDictionarySearch {
  std::string dictionary;  // the winner trained again on every sample
  // Indices in the given view of the validation samples, in shuffled order,
  // and of the copies of validation samples left out of the search; the
  // other non-empty samples trained the candidates.
  std::vector<std::size_t> validation;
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

// Records state samples into a state sample log: one zstd frame with zstd's
// default parameters, holding the magic and one record per accepted sample.
// Every record is flushed through the compressor and handed to the C stream
// before write_record returns; only close (or destruction) ends the frame, and
// a log whose frame was never ended reads back as truncated (and
// recover_state_sample_log saves its whole records).
//
// A writer is Closed or Open. open with an empty path leaves it Closed and
// touches no file; write_record, flush and close on a Closed writer do
// nothing. A failure leaves the writer as described below, and the next call
// works on from there; nothing is retried and no file is ever deleted.
//
// What a crash loses. The writer never flushes the C stream itself, so that a
// record costs no system call: the C stream writes its buffer (the file's
// block size, often 4 KiB) to the file when it fills, and at the latest in
// close. Records already in the file survive the process; when the process
// dies without close (a kill, an abort; std::exit flushes the C streams), the
// records still in the C stream's buffer are lost, the last ones written, up
// to a buffer's worth of compressed bytes. flush() hands everything written so
// far to the operating system: every record written before a flush that
// returned survives any later death of the process. Neither the writer nor
// flush() syncs the file to the disk (fsync): what the system had not yet
// written out when the machine itself stops (a power loss) can be lost either
// way.
class StateSampleWriter {
 public:
  // A Closed writer. Throws nothing.
  TARNWICK_NETWORK_API StateSampleWriter();

  // Calls open(path, min_size); throws what open throws, and then no writer
  // exists.
  TARNWICK_NETWORK_API StateSampleWriter(const std::string& path,
                                         std::size_t min_size);

  // Closes the writer, dropping any std::exception that closing throws.
  TARNWICK_NETWORK_API ~StateSampleWriter();

  StateSampleWriter(const StateSampleWriter&) = delete;
  StateSampleWriter& operator=(const StateSampleWriter&) = delete;

  // Closes the current log, then starts a new one at `path` (created, or
  // truncated when it exists) and writes the magic. Samples shorter than
  // `min_size` bytes will be dropped silently.
  // Throws what close throws (the new path is not touched);
  // "could not open state sample log: " + strerror text, the writer staying
  // Closed (EINVAL's text for a path with an embedded NUL byte);
  // "could not allocate zstd sample compressor", an empty file remaining;
  // or a write error of the magic as write_record has them, the writer Open.
  TARNWICK_NETWORK_API void open(const std::string& path, std::size_t min_size);

  // Appends one record holding `sample`, unless the writer is Closed or the
  // sample is shorter than the minimum (then nothing is written or reported).
  // `sample` is only read during the call, so a std::string, a string
  // literal or an engine's own buffer passes as it is, without a copy.
  // Throws "state sample is too large to frame" for more than 4,294,967,295
  // bytes (nothing is written), "zstd sample compression failed: " + zstd's
  // error name, or "write state sample log: " + strerror text when the C
  // stream takes fewer bytes than asked (the log is then damaged).
  TARNWICK_NETWORK_API void write_record(std::string_view sample);

  // Appends one record per sample, in order, as write_record does for each
  // (the same minimum, the same checks), but flushes once, after the last:
  // every record has been handed to the C stream when it returns. Faster for
  // many samples, and the log on disk gets fewer, larger blocks.
  // Throws what write_record throws; for a sample too large to frame, the
  // samples before it are written and flushed, and none after it.
  TARNWICK_NETWORK_API void write_records(StateSampleView samples);

  // Hands every record written so far to the operating system: what the
  // compressor still holds goes to the C stream, and the C stream is flushed
  // (fflush). The frame is not ended, and nothing is synced to the disk.
  // Costs a system call; call it where losing the records since the last
  // flush would matter, not after every record.
  // Throws the errors of write_record, or "flush state sample log: " +
  // strerror text when fflush fails. The writer stays Open and usable (a
  // later write_record, flush or close works on), but bytes the C stream
  // could not hand over may be lost and the log damaged from there:
  // recover_state_sample_log still saves the records before them.
  TARNWICK_NETWORK_API void flush();

  // Ends the frame, frees the compressor and closes the file; the log is then
  // complete. A second close does nothing.
  // Throws the errors of write_record while ending the frame (the writer stays
  // Open and a later close tries again), or "close state sample log: " +
  // strerror text when fclose fails (the writer is Closed).
  TARNWICK_NETWORK_API void close();

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const;
  };
  struct CompressorFree {
    void operator()(ZSTD_CCtx_s* stream) const;
  };

  std::unique_ptr<std::FILE, FileCloser> log_file_;
  std::unique_ptr<ZSTD_CCtx_s, CompressorFree> compressor_;
  std::vector<char> out_buffer_;
  std::size_t min_sample_size_ = 0;
  bool frame_finished_ = true;  // no frame in progress
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_STATE_SAMPLES_H_

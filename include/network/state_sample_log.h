// Tarnwick network state sample logs: read a log whole or as a stream, record
// one with StateSampleWriter, and recover one whose host crashed
// (docs/state_sample_log_format.md).
//
// Thread safety: the free functions keep no state between calls, start no
// thread, take no lock and touch no global state, so they may be called from
// any number of threads at once. A StateSampleReader or StateSampleWriter is
// not synchronised: calls on one must not overlap, while separate ones on
// separate paths are independent.
//
// Errors: every failure throws Network::Error (network/error.h), a
// std::runtime_error, with the one-line message listed beside each call (see
// network/state_samples.h for their form). The kinds of the messages:
//   FileAccess: "could not open file: " + path, "could not read file: " +
//     path, and "could not open state sample log: ", "write state sample
//     log: ", "flush state sample log: ", "close state sample log: " +
//     strerror text.
//   CorruptLog: "zstd sample file decompression failed: " + zstd's error
//     name (OutOfMemory when that is zstd running out of memory), "truncated
//     zstd sample file", "bad state sample file magic", "truncated state
//     sample record", "empty file (a writer that never flushed leaves one):
//     no samples to recover".
//   OutOfMemory: "could not allocate zstd sample file decompressor", "could
//     not allocate zstd sample compressor".
//   SizeOutOfRange: "state sample is too large to frame".
//   InvalidArgument: "output is the input file: " + output.
//   CompressionFailed: "zstd sample compression failed: " + zstd's error name
//     (OutOfMemory when zstd runs out of memory).
//
// Files: only StateSampleWriter and recover_state_sample_log create or
// truncate a file, and nothing here ever deletes one.

#ifndef TARNWICK_NETWORK_STATE_SAMPLE_LOG_H_
#define TARNWICK_NETWORK_STATE_SAMPLE_LOG_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "network/error.h"
#include "network/export.h"
#include "network/file_bytes.h"  // read_file_bytes, as this header always offered
#include "network/state_sample_view.h"

struct ZSTD_CCtx_s;  // zstd's compression stream, from <zstd.h>

namespace Network {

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

  // Moves the sample that the last next() set into `sample` and returns
  // true when the reader holds it in a buffer of its own (a sample that
  // arrived in pieces, as every sample larger than a chunk of decoded
  // content does), so that a caller that keeps a huge sample holds it once;
  // the view that next() set is then no longer valid. Returns false, and
  // changes nothing, for a sample that the view shows in the decoded
  // chunk, or when there was none. Throws nothing.
  TARNWICK_NETWORK_API bool take_last(std::string& sample) noexcept;

 private:
  class Stream;
  std::unique_ptr<Stream> stream_;
};

// What recover_state_sample_log made of a log.
struct StateSampleRecovery {
  std::uint64_t samples = 0;  // records written to the output, empty included
  bool complete = false;      // the input was a whole log, nothing was lost
  std::uint64_t dropped_bytes = 0;  // content after the last whole record
  // zstd refused a byte of the input: the log is damaged inside, rather than
  // ending early as the log of a host that crashed does. Only then are the
  // two figures below set: the input offset at which reading stopped (just
  // past the last byte that delivered content or ended a frame, as for a
  // decoder fed one byte at a time), and the input bytes from there to the
  // end, none of which was used. The records
  // after damage inside a zstd frame cannot be recovered: each block is
  // compressed against the content before it, and no frame boundary follows
  // from which a decoder could start again.
  bool damaged = false;
  std::uint64_t stopped_at = 0;
  std::uint64_t unused_bytes = 0;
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
//   "empty file (a writer that never flushed leaves one): no samples to
//   recover" for an input of 0 bytes, `output` left untouched;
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

// Recovers `input` as the call above does, but hands the bytes of the
// recovered log to `write`, in order, instead of writing a file, so that the
// caller decides where they go and when they are in place (the recovery
// tool writes them beside OUTPUT and renames them over it once complete).
// `write` is first called once the input has been decoded, and never for
// input that is no log. Throws, in this order: the "empty file ..." message
// and the reader's messages as above; then whatever `write` throws, passed
// on unchanged. Checks no path against the input: the caller does.
TARNWICK_NETWORK_API StateSampleRecovery
recover_state_sample_log(const std::string& input,
                         const std::function<void(std::string_view)>& write);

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

#endif  // TARNWICK_NETWORK_STATE_SAMPLE_LOG_H_

// Tarnwick errors: what every failure of the library throws, a kind that a
// caller branches on beside the one-line message that people read.
//
// Every failure that a header of this library lists throws Network::Error,
// whose what() is the message given there and whose kind() is the kind given
// beside it. Network::Error derives from std::runtime_error, so a caller that
// catches std::runtime_error still catches every failure. Running out of
// memory in the C++ standard library throws std::bad_alloc (or
// std::length_error), unchanged; zstd running out of memory throws
// Network::Error of kind OutOfMemory.
//
//   try {
//     compressor.compress(state, buffer, capacity);
//   } catch (const Network::Error& error) {
//     if (error.kind() != Network::ErrorKind::BufferTooSmall) throw;
//     // grow the buffer and try again
//   }
//
// A kind names what the caller can do about a failure; the message, which may
// carry a path, strerror's text or zstd's error name, says exactly what went
// wrong. New kinds may be added; a switch over them wants a default.
//
// Thread safety: an Error is an ordinary value; nothing here keeps state.

#ifndef TARNWICK_NETWORK_ERROR_H_
#define TARNWICK_NETWORK_ERROR_H_

#include <stdexcept>
#include <string>

#include "network/export.h"

namespace Network {

enum class ErrorKind : unsigned char {
  // The caller's buffer cannot hold the result; nothing else is wrong, and
  // the same call with a larger buffer can succeed.
  BufferTooSmall,
  // A delta stream packet refers to a baseline that the receiver does not
  // hold; nothing was decoded. The next plain packet decodes.
  UnknownBaseline,
  // A packet or a stream header that cannot be decoded: damaged, hostile,
  // or made with another dictionary.
  CorruptPacket,
  // A state sample log, or a packed dictionary file, that is corrupt or
  // truncated.
  CorruptLog,
  // A file that cannot be opened, read, written, flushed or closed.
  FileAccess,
  // A size beyond what the format, zstd or the receiver takes: a state too
  // large to frame or compress, a packet that claims more than the
  // receiver's limit, too many samples.
  SizeOutOfRange,
  // zstd could not allocate a context or its memory.
  OutOfMemory,
  // An argument that is never valid: a compression level out of range, a
  // dictionary size of zero, an output that is the input, a job runner that
  // left a job out.
  InvalidArgument,
  // zstd refused the bytes given as a dictionary.
  DictionaryRefused,
  // The samples cannot train a dictionary: none, or none alike enough.
  TrainingFailed,
  // zstd failed for a reason not named above (its error name says which).
  CompressionFailed,
  // A plain stream packet made with another dictionary than the receiver's;
  // nothing was decoded. The peers do not share a dictionary.
  WrongDictionary,
  // A delta or patch stream packet that arrived too late to be placed in the
  // stream by its header; nothing was decoded. Drop it.
  StalePacket,
};

// The kind's name as written above ("BufferTooSmall", ...); "Unknown" for a
// value that names no kind. Never fails.
TARNWICK_NETWORK_API const char* error_kind_name(ErrorKind kind) noexcept;

class TARNWICK_NETWORK_API Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message);
  Error(ErrorKind kind, const char* message);
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  Error(Error&&) = default;
  Error& operator=(Error&&) = default;
  ~Error() override;

  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_ERROR_H_

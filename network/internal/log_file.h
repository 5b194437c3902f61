// Private to the library: the one writer of state sample log files, for
// StateSampleWriter and recovery alike, with the messages both give. Not
// installed.

#ifndef TARNWICK_NETWORK_INTERNAL_LOG_FILE_H_
#define TARNWICK_NETWORK_INTERNAL_LOG_FILE_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "network/error.h"

namespace Network {

// A FileAccess error: prefix + the system's text for `error`.
Error error_with_strerror(const char* prefix, int error);

// Creates or truncates the log at `path` and returns its C stream, which the
// caller closes. Throws "could not open state sample log: " + strerror text;
// EINVAL's text for a path with an embedded NUL byte, where the system would
// open a shorter path.
std::FILE* open_log_file(const std::string& path);

// Throws "write state sample log: " + strerror text when the C stream takes
// fewer bytes than asked.
void write_log_file(std::FILE* file, const void* data, std::size_t size);

// Hands what the C stream holds to the system. Throws
// "flush state sample log: " + strerror text.
void flush_log_file(std::FILE* file);

// Closes the C stream, whatever happens. Throws
// "close state sample log: " + strerror text.
void close_log_file(std::FILE* file);

// A log file written straight through, without the C stream's buffer, so that
// each failure shows in the write that meets it. Closed when it goes.
class UnbufferedLogFile {
 public:
  // Throws what open_log_file throws.
  explicit UnbufferedLogFile(const std::string& path);
  ~UnbufferedLogFile();
  UnbufferedLogFile(const UnbufferedLogFile&) = delete;
  UnbufferedLogFile& operator=(const UnbufferedLogFile&) = delete;

  void write(std::string_view bytes) const {
    write_log_file(file_, bytes.data(), bytes.size());
  }
  // Throws what close_log_file throws.
  void close();

 private:
  std::FILE* file_;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_LOG_FILE_H_

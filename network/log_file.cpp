// Writing state sample log files.

#include "network/internal/log_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace Network {

Error error_with_strerror(const char* prefix, int error) {
  return {ErrorKind::FileAccess, std::string(prefix) + std::strerror(error)};
}

std::FILE* open_log_file(const std::string& path) {
  // c_str() ends at the first NUL, so fopen would truncate or create a file at a shorter path than
  // the one given.
  if (path.find('\0') != std::string::npos) {
    throw error_with_strerror("could not open state sample log: ", EINVAL);
  }
  // An existing log is emptied; "e" keeps the descriptor from passing to programs started by exec.
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) {
    throw error_with_strerror("could not open state sample log: ", errno);
  }
  return file;
}

void write_log_file(std::FILE* file, const void* data, std::size_t size) {
  if (size != 0 && std::fwrite(data, 1, size, file) != size) {
    throw error_with_strerror("write state sample log: ", errno);
  }
}

void flush_log_file(std::FILE* file) {
  if (std::fflush(file) != 0) {
    throw error_with_strerror("flush state sample log: ", errno);
  }
}

void close_log_file(std::FILE* file) {
  // fclose writes out what is still buffered, so an earlier write may fail only here; the stream
  // is gone even then.
  if (std::fclose(file) != 0) {
    throw error_with_strerror("close state sample log: ", errno);
  }
}

UnbufferedLogFile::UnbufferedLogFile(const std::string& path)
    : file_(open_log_file(path)) {
  // setvbuf must come before any other operation on the stream.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

UnbufferedLogFile::~UnbufferedLogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void UnbufferedLogFile::close() {
  // file_ is null before close_log_file can throw, so the destructor never closes the stream
  // again.
  close_log_file(std::exchange(file_, nullptr));
}

}  // namespace Network

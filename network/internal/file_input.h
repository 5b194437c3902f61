// Private to the library: reading files, whole for one pass or piece by piece.
// read_file_bytes, the whole-file read beside them, is public and declared in
// network/file_bytes.h. Not installed.

#ifndef TARNWICK_NETWORK_INTERNAL_FILE_INPUT_H_
#define TARNWICK_NETWORK_INTERNAL_FILE_INPUT_H_

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace Network {

// An open file descriptor, closed when the owner goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// A file's whole content, read to its end, in memory whose pages a reader can
// hand back as it passes them. Read errors are thrown as read_file_bytes
// throws them: "could not open file: " + path, "could not read file: " + path.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path);

  std::string_view view() const { return {data_.get(), size_}; }

  // Gives the pages that hold nothing but bytes before `offset` back to the
  // system; those bytes must not be read again.
  void release_before(std::size_t offset);

 private:
  struct Free {
    void operator()(char* data) const { std::free(data); }
  };
  // malloc'd, so that growing a large block remaps its pages instead of
  // copying them.
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // bytes before this are given back
};

// A file read from its start to its end a piece at a time, never held whole:
// a regular file, a pipe, a device. Throws "could not open file: " + path.
class FilePieces {
 public:
  explicit FilePieces(const std::string& path);

  // Reads the next bytes into `into`, `size` of them unless the file ends
  // first; returns how many, 0 only at the end.
  // Throws "could not read file: " + path.
  std::size_t read(char* into, std::size_t size);

 private:
  std::string path_;
  FileDescriptor file_;
};

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_FILE_INPUT_H_

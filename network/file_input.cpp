// Reading files whole, and the one-pass zstd stream decoder that the log
// reader, the log recovery and the dictionary file loader share.

#include "network/file_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/state_samples.h"

namespace Network {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads into `into` until `size` bytes are there or the file ends; returns
// the number of bytes read, or -1 on a read error.
ssize_t read_up_to(int fd, char* into, std::size_t size) {
  std::size_t held = 0;
  while (held < size) {
    const ssize_t got = ::read(fd, into + held, size - held);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(held);
}

// Opens `path` for reading, or throws "could not open file: " + path. The
// platform would stop at an embedded NUL and open a shorter path.
FileDescriptor open_for_reading(const std::string& path) {
  const int fd = path.find('\0') != std::string::npos
                     ? -1
                     : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("could not open file: " + path);
  return FileDescriptor(fd);
}

// A regular file's size, or 0 for anything whose size says nothing of how
// much there is to read (pipes, devices, empty files).
std::size_t regular_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    return static_cast<std::size_t>(info.st_size);
  }
  return 0;
}

struct DStreamFree {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// zstd's densest block, an RLE block, spends 4 bytes on 128 KiB: no stream
// decodes to more than this many times its own size.
constexpr std::size_t MAX_EXPANSION = (std::size_t{1} << 17) / 4;

// Reserves room for `size` bytes of content decoded from `compressed_size`
// bytes. Only a hint: it is capped at what so many bytes can decode to, since
// a frame header may lie until the decoder reaches it, and dropped when memory
// cannot back it.
void reserve_hint(std::string& content, std::size_t size,
                  std::size_t compressed_size) {
  if (compressed_size <= SIZE_MAX / MAX_EXPANSION) {
    size = std::min(size, compressed_size * MAX_EXPANSION);
  }
  if (size <= content.capacity()) return;
  try {
    content.reserve(size);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

// The content's size as the frame headers record it (the zstd tool records it,
// a StateSampleWriter cannot), or 0 when any frame leaves it out or cannot be
// walked; the decoder judges the frames themselves later.
std::size_t recorded_content_size(const std::string& compressed) {
  std::size_t total = 0;
  const char* frame = compressed.data();
  std::size_t left = compressed.size();
  while (left > 0) {
    const unsigned long long size = ZSTD_getFrameContentSize(frame, left);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
      return 0;
    }
    const std::size_t length = ZSTD_findFrameCompressedSize(frame, left);
    if (ZSTD_isError(length) || size > SIZE_MAX - total) return 0;
    total += static_cast<std::size_t>(size);
    frame += length;
    left -= length;
  }
  return total;
}

class ContentSink final : public DecodedChunkSink {
 public:
  explicit ContentSink(std::string& content) : content_(content) {}
  void take(const char* data, std::size_t size) override {
    content_.append(data, size);
  }

 private:
  std::string& content_;
};

// Giving pages back costs a system call; below this it is not worth one.
constexpr std::size_t RELEASE_STEP = std::size_t{1} << 20;

// The whole pages inside [data, data + size), which madvise may be given
// without touching the memory around them.
struct PageRange {
  char* start;
  std::size_t size;
};

PageRange whole_pages(char* data, std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const std::size_t head = (page - address % page) % page;
  if (size <= head) return {data, 0};
  return {data + head, (size - head) / page * page};
}

}  // namespace

std::string read_file_bytes(const std::string& path) {
  const FileDescriptor file = open_for_reading(path);
  const std::size_t expected = regular_file_size(file.get());
  // A regular file is read into one allocation of its size. Then, and for
  // pipes, devices and files that grow meanwhile, reading goes on in blocks
  // until the platform reports the end.
  std::string bytes(expected, '\0');
  ssize_t got = read_up_to(file.get(), bytes.data(), bytes.size());
  if (got >= 0) bytes.resize(static_cast<std::size_t>(got));
  if (got == static_cast<ssize_t>(expected)) {
    char block[1 << 16];
    while ((got = read_up_to(file.get(), block, sizeof(block))) > 0) {
      bytes.append(block, static_cast<std::size_t>(got));
    }
  }
  if (got < 0) throw std::runtime_error("could not read file: " + path);
  return bytes;
}

void prefault_pages(char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const PageRange pages = whole_pages(data, size);
  if (pages.size > 0) {
    static_cast<void>(::madvise(pages.start, pages.size, MADV_POPULATE_WRITE));
  }
#else
  static_cast<void>(data);
  static_cast<void>(size);
#endif
}

FileBytes::FileBytes(const std::string& path) {
  const FileDescriptor file = open_for_reading(path);
  std::size_t capacity = regular_file_size(file.get());
  if (capacity == 0) capacity = std::size_t{1} << 16;
  // One allocation of a regular file's size; pipes, devices and files that
  // grow meanwhile go on in doubling steps.
  data_.reset(static_cast<char*>(std::malloc(capacity)));
  if (!data_) throw std::bad_alloc();
  prefault_pages(data_.get(), capacity);
  for (;;) {
    ssize_t got = read_up_to(file.get(), data_.get() + size_, capacity - size_);
    if (got < 0) break;
    size_ += static_cast<std::size_t>(got);
    if (size_ < capacity) return;
    char block[1 << 16];
    got = read_up_to(file.get(), block, sizeof(block));
    if (got == 0) return;
    if (got < 0) break;
    if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
    capacity = std::max(capacity * 2, size_ + static_cast<std::size_t>(got));
    char* grown = static_cast<char*>(std::realloc(data_.get(), capacity));
    if (grown == nullptr) throw std::bad_alloc();
    static_cast<void>(data_.release());
    data_.reset(grown);
    std::memcpy(data_.get() + size_, block, static_cast<std::size_t>(got));
    size_ += static_cast<std::size_t>(got);
  }
  throw std::runtime_error("could not read file: " + path);
}

void FileBytes::release_before(std::size_t offset) {
#ifdef MADV_DONTNEED
  if (offset < released_ + RELEASE_STEP) return;
  // Only whole pages inside the allocation, which nothing reads again.
  const PageRange pages =
      whole_pages(data_.get() + released_, offset - released_);
  if (pages.size == 0) return;
  if (::madvise(pages.start, pages.size, MADV_DONTNEED) == 0) {
    released_ =
        static_cast<std::size_t>(pages.start + pages.size - data_.get());
  }
#else
  (void)offset;
#endif
}

ZstdStreamEnd decode_zstd_stream(std::string_view input, const char* what,
                                 DecodedChunkSink& sink, FileBytes* file) {
  const std::unique_ptr<ZSTD_DStream, DStreamFree> context(
      ZSTD_createDStream());
  if (!context) {
    throw std::runtime_error(std::string("could not allocate zstd ") + what +
                             " decompressor");
  }
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZstdStreamEnd end;
  // zstd reports 0 only once a frame is decoded and fully delivered, and it
  // keeps a frame's last byte unconsumed while decoded data still waits in the
  // context; so consuming the whole input ends either on a finished frame or
  // inside one.
  end.complete = input.empty();
  while (in.pos < in.size) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t code = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(code)) {
      end.complete = false;
      end.error = code;
      return end;
    }
    if (out.pos != 0) sink.take(buffer.data(), out.pos);
    sink.input_used(in.pos, in.size);
    end.complete = code == 0;
    if (file != nullptr) file->release_before(in.pos);
  }
  // Inside a frame, blocks decoded from the last input may still wait in the
  // context; a recovering reader wants them.
  while (!end.complete) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t code = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(code) || out.pos == 0) break;
    sink.take(buffer.data(), out.pos);
  }
  return end;
}

void require_whole_stream(const ZstdStreamEnd& end, const char* what) {
  if (end.error != 0) {
    throw std::runtime_error(
        std::string("zstd ") + what +
        " decompression failed: " + ZSTD_getErrorName(end.error));
  }
  if (!end.complete) {
    throw std::runtime_error(std::string("truncated zstd ") + what);
  }
}

std::string decompress_zstd_stream(const std::string& compressed,
                                   const char* what) {
  std::string content;
  // Known up front, the content is allocated once.
  reserve_hint(content, recorded_content_size(compressed), compressed.size());
  ContentSink sink(content);
  require_whole_stream(decode_zstd_stream(compressed, what, sink), what);
  return content;
}

}  // namespace Network

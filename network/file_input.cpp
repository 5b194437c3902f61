// The whole-file read and the in-memory zstd stream decoder that the log
// reader and the dictionary file loader share.

#include "network/file_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// Makes room for the next decoded chunk. The content's final size is projected
// from the share of the input consumed so far, so that a large stream is
// copied into place about once instead of at every doubling.
void reserve_for_chunk(std::string& content, std::size_t chunk,
                       const ZSTD_inBuffer& input) {
  const std::size_t needed = content.size() + chunk;
  if (needed <= content.capacity()) return;
  std::size_t target = std::max(needed, content.capacity() / 2 * 3);
  if (input.pos > 0) {
    const double projected = static_cast<double>(needed) *
                             static_cast<double>(input.size) /
                             static_cast<double>(input.pos) * 1.125;
    if (projected < static_cast<double>(content.max_size())) {
      target = std::max(target, static_cast<std::size_t>(projected));
    }
  }
  reserve_hint(content, target, input.size);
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

}  // namespace

std::string read_file_bytes(const std::string& path) {
  // The platform would stop at an embedded NUL and open a shorter path.
  const bool has_nul = path.find('\0') != std::string::npos;
  const FileDescriptor file(
      has_nul ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw std::runtime_error("could not open file: " + path);

  struct stat info {};
  std::size_t expected = 0;
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size > 0) {
    expected = static_cast<std::size_t>(info.st_size);
  }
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

std::string decompress_zstd_stream(const std::string& compressed,
                                   const char* what) {
  const std::unique_ptr<ZSTD_DStream, DStreamFree> context(
      ZSTD_createDStream());
  if (!context) {
    throw std::runtime_error(std::string("could not allocate zstd ") + what +
                             " decompressor");
  }
  std::string content;
  // Known up front, the content is allocated once instead of being moved when
  // the projection below falls short.
  reserve_hint(content, recorded_content_size(compressed), compressed.size());
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  // zstd reports 0 only once a frame is decoded and fully delivered, and it
  // keeps a frame's last byte unconsumed while decoded data still waits in the
  // context; so consuming the whole input ends either on a finished frame or
  // inside one.
  bool complete = compressed.empty();
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const std::size_t code =
        ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(code)) {
      throw std::runtime_error(
          std::string("zstd ") + what +
          " decompression failed: " + ZSTD_getErrorName(code));
    }
    reserve_for_chunk(content, output.pos, input);
    content.append(buffer.data(), output.pos);
    complete = code == 0;
  }
  if (!complete)
    throw std::runtime_error(std::string("truncated zstd ") + what);
  return content;
}

}  // namespace Network

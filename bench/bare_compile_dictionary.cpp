// The baseline of the tool benchmark: the zstd calls that
// tarnwick-compile-dictionary makes, with nothing around them. The log is read
// into one buffer, decompressed into one buffer, its records are split in
// place (payloads moved down over the length fields) and the trainer reads
// them there.
//
//   tarnwick-bench-bare-compile --dict-size BYTES INPUT OUTPUT

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zdict.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/log_oracle.h"

namespace {

using tarnwick_test::LOG_MAGIC;
using tarnwick_test::RECORD_PREFIX_SIZE;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tarnwick-bench-bare-compile: %s\n", what);
  std::exit(1);
}

char* grow(char* buffer, std::size_t size) {
  auto* grown = static_cast<char*>(std::realloc(buffer, size));
  if (!grown) fail("out of memory");
  return grown;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "--dict-size") != 0) {
    fail("usage: --dict-size BYTES INPUT OUTPUT");
  }
  const std::size_t capacity = std::strtoull(argv[2], nullptr, 10);

  const int fd = ::open(argv[3], O_RDONLY);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) fail("cannot open input");
  const auto file_size = static_cast<std::size_t>(info.st_size);
  char* file = grow(nullptr, file_size ? file_size : 1);
  std::size_t got = 0;
  while (got < file_size) {
    const ssize_t n = ::read(fd, file + got, file_size - got);
    if (n <= 0) fail("cannot read input");
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);

  // Straight into the result, which doubles; realloc moves large blocks by
  // remapping them rather than copying.
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::size_t capacity_out = file_size * 4 + ZSTD_DStreamOutSize();
  char* content = grow(nullptr, capacity_out);
  ZSTD_inBuffer input{file, file_size, 0};
  ZSTD_outBuffer output{content, capacity_out, 0};
  std::size_t code = 1;
  while (input.pos < input.size) {
    if (output.size - output.pos < ZSTD_DStreamOutSize()) {
      capacity_out *= 2;
      content = grow(content, capacity_out);
      output.dst = content;
      output.size = capacity_out;
    }
    code = ZSTD_decompressStream(dctx, &output, &input);
    if (ZSTD_isError(code)) fail(ZSTD_getErrorName(code));
  }
  if (code != 0) fail("truncated");
  ZSTD_freeDCtx(dctx);
  std::free(file);

  const std::size_t length = output.pos;
  std::vector<std::size_t> sizes;
  std::size_t read_at = LOG_MAGIC.size();
  std::size_t write_at = 0;
  while (read_at + RECORD_PREFIX_SIZE <= length) {
    const std::size_t n = tarnwick_test::record_length(content + read_at);
    if (read_at + RECORD_PREFIX_SIZE + n > length) fail("truncated record");
    std::memmove(content + write_at, content + read_at + RECORD_PREFIX_SIZE, n);
    if (n != 0) sizes.push_back(n);
    write_at += n;
    read_at += RECORD_PREFIX_SIZE + n;
  }

  std::vector<char> dictionary(capacity);
  const std::size_t dict_size =
      ZDICT_trainFromBuffer(dictionary.data(), capacity, content, sizes.data(),
                            static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(dict_size)) fail(ZDICT_getErrorName(dict_size));

  std::vector<char> packed(ZSTD_compressBound(dict_size));
  const std::size_t packed_size = ZSTD_compress(
      packed.data(), packed.size(), dictionary.data(), dict_size, 22);
  if (ZSTD_isError(packed_size)) fail(ZSTD_getErrorName(packed_size));

  std::FILE* out = std::fopen(argv[4], "wb");
  if (!out || std::fwrite(packed.data(), 1, packed_size, out) != packed_size ||
      std::fclose(out) != 0) {
    fail("cannot write output");
  }
  std::free(content);
  return 0;
}

// The dictionary file: packing a raw dictionary, loading a file back (packed
// or raw), and the id that names a dictionary by its content.

#include <zstd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "network/error.h"
#include "network/file_bytes.h"
#include "network/internal/zstd_frame.h"
#include "network/internal/zstd_stream.h"
#include "network/state_dictionary.h"
#include "network/support/zstd_error.h"

namespace Network {
namespace {

constexpr int DICTIONARY_FILE_LEVEL = 22;  // zstd's highest

constexpr ZstdStreamMessages DICTIONARY_FILE_MESSAGES = {
    "could not allocate zstd dictionary file decompressor",
    "zstd dictionary file decompression failed: ",
    "truncated zstd dictionary file"};

// FNV-1a with an offset basis of our own; every published id depends on it.
constexpr std::uint64_t ID_OFFSET_BASIS = 0x14650fb0739d0383U;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3U;

std::string hex64(std::uint64_t value) {
  static constexpr char hexdigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int position = 15; position >= 0; --position) {
    text[static_cast<std::size_t>(position)] = hexdigits[value & 15];
    value >>= 4;
  }
  return text;
}

}  // namespace

std::string compress_state_dictionary_file(const std::string& dictionary) {
  std::string packed(ZSTD_compressBound(dictionary.size()), '\0');
  const std::size_t code =
      ZSTD_compress(packed.data(), packed.size(), dictionary.data(),
                    dictionary.size(), DICTIONARY_FILE_LEVEL);
  if (ZSTD_isError(code)) {
    throw Error(zstd_error_kind(code, ErrorKind::CompressionFailed),
                std::string("zstd dictionary file compression failed: ") +
                    ZSTD_getErrorName(code));
  }
  packed.resize(code);
  return packed;
}

std::string read_state_dictionary_file(const std::string& path) {
  std::string bytes = read_file_bytes(path);
  // Only zstd's frame magic marks a packed file; anything else, skippable
  // frames included, is a raw dictionary.
  if (ZstdFrame::starts_with_magic(bytes)) {
    return decompress_zstd_stream(bytes, DICTIONARY_FILE_MESSAGES);
  }
  return bytes;
}

std::string state_dictionary_id(const std::string& dictionary) {
  std::uint64_t hash = ID_OFFSET_BASIS;
  for (const char byte : dictionary) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= FNV_PRIME;
  }
  return hex64(hash);
}

}  // namespace Network

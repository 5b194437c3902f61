// The zstd frame as RFC 8878 section 3.1.1 lays it out: its magic, its
// header's fields and their sizes, and block headers. The one home of these
// tables for the library's own readers of frames; private to the library.

#ifndef TARNWICK_NETWORK_ZSTD_FRAME_H_
#define TARNWICK_NETWORK_ZSTD_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Network::ZstdFrame {

// The frame magic 0xFD2FB528, little-endian, as every zstd frame begins.
constexpr char MAGIC[] = {'\x28', '\xB5', '\x2F', '\xFD'};
constexpr std::size_t MAGIC_SIZE = sizeof(MAGIC);

// The longest frame header the RFC allows, magic included: magic,
// descriptor, window descriptor, a 4-byte dictionary id and an 8-byte
// content size.
constexpr std::size_t MAX_HEADER_SIZE = 18;

constexpr std::size_t BLOCK_HEADER_SIZE = 3;
constexpr std::size_t CHECKSUM_SIZE = 4;

inline bool starts_with_magic(std::string_view bytes) {
  return bytes.size() >= MAGIC_SIZE &&
         std::memcmp(bytes.data(), MAGIC, MAGIC_SIZE) == 0;
}

// The Frame_Header_Descriptor's fields and what follows from them.
struct Descriptor {
  explicit Descriptor(unsigned char byte)
      : single_segment((byte & 0x20) != 0),
        reserved((byte & 0x08) != 0),
        checksum((byte & 0x04) != 0),
        dictionary_id_size(DICTIONARY_ID_SIZES[byte & 3]),
        content_size_size(byte >> 6 == 0 ? (single_segment ? 1 : 0)
                                         : CONTENT_SIZE_SIZES[byte >> 6]) {}

  // Where Frame_Content_Size begins, counted from the descriptor.
  std::size_t content_size_offset() const {
    return 1 + (single_segment ? 0 : 1) + dictionary_id_size;
  }
  // The header's length, counted from the descriptor (the magic not
  // included).
  std::size_t header_size() const {
    return content_size_offset() + content_size_size;
  }

  bool single_segment;
  bool reserved;
  bool checksum;
  std::size_t dictionary_id_size;
  std::size_t content_size_size;  // 0: the header records no content size

 private:
  static constexpr std::size_t DICTIONARY_ID_SIZES[] = {0, 1, 2, 4};
  // By Frame_Content_Size_Flag; flag 0 means 1 byte in a single segment.
  static constexpr std::size_t CONTENT_SIZE_SIZES[] = {0, 2, 4, 8};
};

// Frame_Content_Size, `width` bytes at `field`; a 2-byte field is offset by
// 256.
inline std::uint64_t content_size(const char* field, std::size_t width) {
  std::uint64_t size = 0;
  for (std::size_t byte = width; byte-- > 0;) {
    size = size << 8 | static_cast<unsigned char>(field[byte]);
  }
  return width == 2 ? size + 256 : size;
}

// A block header: Last_Block in bit 0, Block_Type in bits 1-2 and
// Block_Size above, little-endian in 3 bytes.
struct BlockHeader {
  enum Type : unsigned { RAW = 0, RLE = 1, COMPRESSED = 2, RESERVED = 3 };

  explicit BlockHeader(const char* bytes) {
    const std::uint32_t word =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 16;
    last = (word & 1) != 0;
    type = static_cast<Type>(word >> 1 & 3);
    size = word >> 3;
  }

  // The bytes of content that follow the header: an RLE block holds one.
  std::size_t content_size() const { return type == RLE ? 1 : size; }

  bool last;
  Type type;
  std::size_t size;
};

}  // namespace Network::ZstdFrame

#endif  // TARNWICK_NETWORK_ZSTD_FRAME_H_

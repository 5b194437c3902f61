// The zstd frame as RFC 8878 section 3.1 lays it out: its magic, its
// header's fields and their sizes, block headers and skippable frames. The
// one home of these tables for the library's own readers and writers of
// frames; private to the library.

#ifndef TARNWICK_NETWORK_ZSTD_FRAME_H_
#define TARNWICK_NETWORK_ZSTD_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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

// A skippable frame's header: its magic, then its 4-byte content size.
constexpr std::size_t SKIPPABLE_HEADER_SIZE = MAGIC_SIZE + 4;

// Frame_Header_Descriptor: Frame_Content_Size_Flag in bits 6-7,
// Single_Segment_Flag in bit 5, a reserved bit 3, Content_Checksum_Flag in
// bit 2, Dictionary_ID_Flag in bits 0-1.
constexpr unsigned CONTENT_SIZE_FLAG_SHIFT = 6;
constexpr unsigned SINGLE_SEGMENT_BIT = 0x20;
constexpr unsigned RESERVED_BIT = 0x08;
constexpr unsigned CHECKSUM_BIT = 0x04;
constexpr unsigned DICTIONARY_ID_FLAG_MASK = 3;

// The field sizes by Dictionary_ID_Flag and by Frame_Content_Size_Flag; a
// content size flag of 0 means 1 byte in a single segment.
constexpr std::size_t DICTIONARY_ID_SIZES[] = {0, 1, 2, 4};
constexpr std::size_t CONTENT_SIZE_SIZES[] = {0, 2, 4, 8};

// The little-endian number in the `width` bytes (8 at the most) at `bytes`,
// as every multi-byte field of a frame is written.
inline std::uint64_t little_endian(const char* bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t byte = width; byte-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[byte]);
  }
  return value;
}

// Appends the low `width` bytes of `value` to `out`, little-endian.
inline void put_little_endian(std::string& out, std::uint64_t value,
                              std::size_t width) {
  for (std::size_t byte = 0; byte < width; ++byte) {
    out += static_cast<char>(value >> (8 * byte) & 0xFF);
  }
}

inline bool starts_with_magic(std::string_view bytes) {
  return bytes.size() >= MAGIC_SIZE &&
         std::memcmp(bytes.data(), MAGIC, MAGIC_SIZE) == 0;
}

// The Frame_Header_Descriptor's fields and what follows from them.
struct Descriptor {
  explicit Descriptor(unsigned char byte)
      : single_segment((byte & SINGLE_SEGMENT_BIT) != 0),
        reserved((byte & RESERVED_BIT) != 0),
        checksum((byte & CHECKSUM_BIT) != 0),
        dictionary_id_size(DICTIONARY_ID_SIZES[byte & DICTIONARY_ID_FLAG_MASK]),
        content_size_size(
            byte >> CONTENT_SIZE_FLAG_SHIFT == 0
                ? (single_segment ? 1 : 0)
                : CONTENT_SIZE_SIZES[byte >> CONTENT_SIZE_FLAG_SHIFT]) {}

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
};

// Frame_Content_Size, `width` bytes at `field`; a 2-byte field is offset by
// 256.
inline std::uint64_t content_size(const char* field, std::size_t width) {
  const std::uint64_t size = little_endian(field, width);
  return width == 2 ? size + 256 : size;
}

// A block header: Last_Block in bit 0, Block_Type in bits 1-2 and
// Block_Size above, little-endian in 3 bytes.
struct BlockHeader {
  enum Type : unsigned { RAW = 0, RLE = 1, COMPRESSED = 2, RESERVED = 3 };

  explicit BlockHeader(const char* bytes) {
    const std::uint64_t word = little_endian(bytes, BLOCK_HEADER_SIZE);
    last = (word & 1) != 0;
    type = static_cast<Type>(word >> 1 & 3);
    size = static_cast<std::size_t>(word >> 3);
  }

  // The header of a block of `size` bytes of content (one, for RLE).
  static std::string encode(std::size_t size, Type type, bool last) {
    std::string header;
    put_little_endian(header,
                      std::uint64_t{size} << 3 | type << 1 | (last ? 1 : 0),
                      BLOCK_HEADER_SIZE);
    return header;
  }

  // The bytes of content that follow the header: an RLE block holds one.
  std::size_t content_size() const { return type == RLE ? 1 : size; }

  bool last;
  Type type;
  std::size_t size;
};

}  // namespace Network::ZstdFrame

#endif  // TARNWICK_NETWORK_ZSTD_FRAME_H_

// The zstd frame as RFC 8878 section 3.1 lays it out: its magic, its
// header's fields and their sizes, block headers and skippable frames. The
// one home of these tables for the library's own readers and writers of
// frames; private to the library.

#ifndef TARNWICK_NETWORK_INTERNAL_ZSTD_FRAME_H_
#define TARNWICK_NETWORK_INTERNAL_ZSTD_FRAME_H_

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
    // Spelled out rather than little_endian's loop: packets are checked
    // block by block on every decode.
    const std::uint32_t word =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 16;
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

  // zstd's stream decoder skips an empty compressed block as it skips any
  // empty block; a decoder given the whole frame refuses it.
  bool empty_compressed() const { return type == COMPRESSED && size == 0; }

  bool last;
  Type type;
  std::size_t size;
};

// A zstd frame's header, as much as is known of it from its descriptor on.
struct FrameHeader {
  Descriptor fields() const { return Descriptor(descriptor); }
  // A Frame_Content_Size field is present.
  bool records_size() const { return fields().content_size_size != 0; }

  unsigned char descriptor = 0;
  std::size_t size = 0;  // magic included
  // The size recorded, once the header is whole.
  std::uint64_t content_size = 0;
};

// What opens a run of frames at the start of `rest`: the walker over a log's
// frames, for the scan of a damaged log and for its copy alike.
struct FrameOpening {
  enum Kind {
    CUT,        // too few bytes to tell, or a skippable frame cut short
    SKIPPABLE,  // a whole skippable frame, `length` bytes
    ZSTD,       // a zstd frame, with `header` (its descriptor at least)
    FOREIGN,    // anything else: stray bytes, or a format before zstd 0.8
  };
  Kind kind = CUT;
  std::size_t length = 0;
  FrameHeader header;
};

inline FrameOpening open_frame(std::string_view rest) {
  FrameOpening opening;
  if (rest.size() < MAGIC_SIZE) return opening;
  const auto magic =
      static_cast<std::uint32_t>(little_endian(rest.data(), MAGIC_SIZE));
  constexpr std::uint32_t SKIPPABLE_MASK = 0xFFFFFFF0U;
  constexpr std::uint32_t SKIPPABLE_START = 0x184D2A50U;
  if ((magic & SKIPPABLE_MASK) == SKIPPABLE_START) {
    if (rest.size() < SKIPPABLE_HEADER_SIZE) return opening;
    const std::uint64_t length =
        SKIPPABLE_HEADER_SIZE +
        little_endian(rest.data() + MAGIC_SIZE,
                      SKIPPABLE_HEADER_SIZE - MAGIC_SIZE);
    if (length > rest.size()) return opening;
    opening.kind = FrameOpening::SKIPPABLE;
    opening.length = static_cast<std::size_t>(length);
    return opening;
  }
  if (!starts_with_magic(rest)) {
    opening.kind = FrameOpening::FOREIGN;
    return opening;
  }
  if (rest.size() == MAGIC_SIZE) return opening;
  FrameHeader& header = opening.header;
  header.descriptor = static_cast<unsigned char>(rest[MAGIC_SIZE]);
  const Descriptor fields = header.fields();
  header.size = MAGIC_SIZE + fields.header_size();
  if (fields.content_size_size != 0 && rest.size() >= header.size) {
    header.content_size = ZstdFrame::content_size(
        rest.data() + header.size - fields.content_size_size,
        fields.content_size_size);
  }
  opening.kind = FrameOpening::ZSTD;
  return opening;
}

}  // namespace Network::ZstdFrame

#endif  // TARNWICK_NETWORK_INTERNAL_ZSTD_FRAME_H_

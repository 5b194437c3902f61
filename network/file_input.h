// Private to the library: a file's bytes held for one pass, and the zstd
// stream decoder that the log reader, the log recovery and the dictionary file
// loader share. read_file_bytes, the whole-file read beside them, is public
// and declared in state_samples.h. Not installed.

#ifndef TARNWICK_NETWORK_FILE_INPUT_H_
#define TARNWICK_NETWORK_FILE_INPUT_H_

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace Network {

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

// Takes decoded content as the decoder produces it, one chunk at a time.
class DecodedChunkSink {
 public:
  virtual void take(const char* data, std::size_t size) = 0;
  // After each decoder call: `used` of the `total` input bytes are decoded.
  virtual void input_used(std::size_t used, std::size_t total) {
    static_cast<void>(used);
    static_cast<void>(total);
  }

 protected:
  ~DecodedChunkSink() = default;
};

// How a zstd stream ended.
struct ZstdStreamEnd {
  bool complete = false;  // the last frame was finished and delivered
  std::size_t error = 0;  // zstd's error code when decoding failed, else 0
};

// Asks the system to back the pages inside [data, data + size) at once, which
// costs far less than a fault on each first write; a hint only, ignored where
// it is not supported.
void prefault_pages(char* data, std::size_t size);

// Decodes the zstd frames of `input` in one pass, handing each decoded chunk
// to `sink` as it comes, and stops at the first zstd error. The decoder sees
// the whole input at once and an output buffer of ZSTD_DStreamOutSize()
// bytes on every call, as the whole-content decoder always did: zstd's error
// names depend on both. When the input ends inside a frame, what zstd still
// holds of it is handed over too. With `file` given (it holds `input`), input
// that zstd is done with is given back to the system.
// Throws "could not allocate zstd " + what + " decompressor", and whatever
// the sink throws.
ZstdStreamEnd decode_zstd_stream(std::string_view input, const char* what,
                                 DecodedChunkSink& sink,
                                 FileBytes* file = nullptr);

// Throws "zstd " + what + " decompression failed: " + zstd's error name, or
// "truncated zstd " + what when the bytes end inside a frame; returns for a
// whole stream.
void require_whole_stream(const ZstdStreamEnd& end, const char* what);

// Returns the joined content of the zstd frames in `compressed`, with the
// messages of decode_zstd_stream and require_whole_stream.
std::string decompress_zstd_stream(const std::string& compressed,
                                   const char* what);

}  // namespace Network

#endif  // TARNWICK_NETWORK_FILE_INPUT_H_

// Private to the library: the zstd stream decoder that the log reader and the
// dictionary file loader share. read_file_bytes, the whole-file read beside
// it, is public and declared in state_samples.h. Not installed.

#ifndef TARNWICK_NETWORK_FILE_INPUT_H_
#define TARNWICK_NETWORK_FILE_INPUT_H_

#include <string>

namespace Network {

// Returns the joined content of the zstd frames in `compressed`; `what` names
// the stream in messages ("sample file", "dictionary file"). Throws
// "could not allocate zstd " + what + " decompressor",
// "zstd " + what + " decompression failed: " + zstd's error name, or
// "truncated zstd " + what when the bytes end inside a frame.
std::string decompress_zstd_stream(const std::string& compressed,
                                   const char* what);

}  // namespace Network

#endif  // TARNWICK_NETWORK_FILE_INPUT_H_

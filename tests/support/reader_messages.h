// The messages with which the library's readers may end, as its public header
// lists them. Shared by the fuzzers and the tests of damaged input, which
// check every failure they provoke against this closed set.

#ifndef TARNWICK_TESTS_SUPPORT_READER_MESSAGES_H_
#define TARNWICK_TESTS_SUPPORT_READER_MESSAGES_H_

#include <zstd_errors.h>

#include <string>

namespace ReaderMessages {

inline bool is_zstd_error_name(const std::string& text) {
  for (int code = 1; code <= ZSTD_error_maxCode; ++code) {
    if (text == ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code))) {
      return true;
    }
  }
  return false;
}

// Returns the fixed part of `message` when a reader of `what` ("sample file"
// or "dictionary file") may end with it on `path`, and "" otherwise. A detail
// must be the path itself or a name that zstd gives its errors.
inline std::string classify(const std::string& message, const std::string& what,
                            const std::string& path) {
  const std::string fixed[] = {
      "could not allocate zstd " + what + " decompressor",
      "truncated zstd " + what,
  };
  for (const std::string& text : fixed) {
    if (message == text) return text;
  }
  if (what == "sample file" && (message == "bad state sample file magic" ||
                                message == "truncated state sample record")) {
    return message;
  }
  for (const std::string prefix :
       {"could not open file: ", "could not read file: "}) {
    if (message == prefix + path) return prefix;
  }
  const std::string zstd_failed = "zstd " + what + " decompression failed: ";
  if (message.compare(0, zstd_failed.size(), zstd_failed) == 0 &&
      is_zstd_error_name(message.substr(zstd_failed.size()))) {
    return zstd_failed;
  }
  return "";
}

}  // namespace ReaderMessages

#endif  // TARNWICK_TESTS_SUPPORT_READER_MESSAGES_H_

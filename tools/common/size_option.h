// Private to the tools: the parser of their unsigned number options, one for
// every tool so that they all read numbers alike, and kept in a header of its
// own so that a fuzzer can check it against the rules it must follow. Not
// installed.

#ifndef TARNWICK_TOOLS_COMMON_SIZE_OPTION_H_
#define TARNWICK_TOOLS_COMMON_SIZE_OPTION_H_

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ToolSupport {

// Returns the unsigned decimal value of `text`; throws "bad " + option + ": " +
// text for anything else.
inline std::uint64_t parse_size_option(const char* option, const char* text) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull leaves errno alone when it finds no digit at all, and then points
  // `end` back at the start of the text.
  if (errno != 0 || end == text || *end != '\0') {
    throw std::runtime_error(std::string("bad ") + option + ": " + text);
  }
  return value;
}

}  // namespace ToolSupport

#endif  // TARNWICK_TOOLS_COMMON_SIZE_OPTION_H_

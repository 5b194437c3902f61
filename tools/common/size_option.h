// Private to the tools: the parsers of their unsigned number options, one for
// every tool so that they all read numbers alike, and kept in a header of its
// own so that a fuzzer can check them against the rules they must follow. Not
// installed.

#ifndef TARNWICK_TOOLS_COMMON_SIZE_OPTION_H_
#define TARNWICK_TOOLS_COMMON_SIZE_OPTION_H_

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ToolSupport {

// Returns the value of `text` as strtoull reads it in base 10: optional
// leading white space, an optional sign (minus negating modulo 2^64), then
// decimal digits and nothing after them, at most 2^64 - 1. Throws "bad " +
// option + ": " + text for anything else. The dictionary compiler's own
// rule; the other tools take parse_number_option.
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

// As parse_size_option, but a minus sign is refused (strtoull would turn -1
// into 2^64 - 1, a count nobody meant) and so is a value above `most`.
// Throws "bad " + option + ": " + text.
inline std::uint64_t parse_number_option(const char* option, const char* text,
                                         std::uint64_t most = UINT64_MAX) {
  const std::uint64_t value = parse_size_option(option, text);
  if (value > most || text[std::strspn(text, " \t\n\v\f\r")] == '-') {
    throw std::runtime_error(std::string("bad ") + option + ": " + text);
  }
  return value;
}

}  // namespace ToolSupport

#endif  // TARNWICK_TOOLS_COMMON_SIZE_OPTION_H_

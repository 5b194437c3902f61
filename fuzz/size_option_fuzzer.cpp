// The tools' number parsing against its rules, stated here on their own:
// optional leading white space, an optional sign, one or more decimal digits
// and nothing after them, a magnitude of at most 2^64 - 1, and a minus sign
// that negates modulo 2^64. Anything else fails with "bad OPTION: TEXT".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/common/size_option.h"

namespace {

std::optional<std::uint64_t> by_the_rules(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::strchr(" \t\n\v\f\r", text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  const std::size_t digits_start = at;
  std::uint64_t value = 0;
  bool too_large = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    if (value > (UINT64_MAX - digit) / 10) too_large = true;
    value = value * 10 + digit;
  }
  if (at == digits_start || at != text.size() || too_large) {
    return std::nullopt;
  }
  return negative ? 0 - value : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The tool gets its text from argv: it ends at the first zero byte.
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  const std::optional<std::uint64_t> expected = by_the_rules(text);
  for (const char* option : {"--dict-size", "--max-samples"}) {
    try {
      const std::uint64_t value =
          ToolSupport::parse_size_option(option, text.c_str());
      if (!expected || *expected != value) {
        FuzzSupport::fail("accepted \"" + text + "\" as " +
                          std::to_string(value));
      }
    } catch (const std::runtime_error& error) {
      if (expected) FuzzSupport::fail("rejected \"" + text + "\"");
      if (error.what() != "bad " + std::string(option) + ": " + text) {
        FuzzSupport::fail(std::string("wrong message: ") + error.what());
      }
    }
  }
  return 0;
}

// The tools' number parsing against its rules, stated here on their own:
// optional leading white space, an optional sign, one or more decimal digits
// and nothing after them, a magnitude of at most 2^64 - 1, and a minus sign
// that negates modulo 2^64 (the compiler's rule); the other tools refuse the
// minus sign and values above their bound, --jobs 0 and above 4096. Anything
// else fails with "bad OPTION: TEXT".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/common/jobs_option.h"
#include "tools/common/size_option.h"

namespace {

struct Rules {
  std::optional<std::uint64_t> value;  // none: refused
  bool negative = false;
};

Rules by_the_rules(const std::string& text) {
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
  if (at == digits_start || at != text.size() || too_large) return {};
  return {negative ? 0 - value : value, negative};
}

// Checks one parser's verdict on `text` against `expected`.
template <typename Parse>
void check(const char* option, const std::string& text,
           const std::optional<std::uint64_t>& expected, Parse&& parse) {
  try {
    const std::uint64_t value = parse();
    if (!expected || *expected != value) {
      FuzzSupport::fail(std::string(option) + " accepted \"" + text + "\" as " +
                        std::to_string(value));
    }
  } catch (const std::runtime_error& error) {
    if (expected) {
      FuzzSupport::fail(std::string(option) + " rejected \"" + text + "\"");
    }
    if (error.what() != "bad " + std::string(option) + ": " + text) {
      FuzzSupport::fail(std::string("wrong message: ") + error.what());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The tool gets its text from argv: it ends at the first zero byte.
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  const Rules rules = by_the_rules(text);
  for (const char* option : {"--dict-size", "--max-samples"}) {
    check(option, text, rules.value,
          [&] { return ToolSupport::parse_size_option(option, text.c_str()); });
  }
  // The first bytes choose a bound, so that values near it come up.
  const std::uint64_t most =
      size < 2 ? UINT64_MAX : UINT64_MAX >> (data[0] % 64) >> (data[1] % 2);
  const std::optional<std::uint64_t> number =
      rules.value && !rules.negative && *rules.value <= most ? rules.value
                                                             : std::nullopt;
  check("--train", text, number, [&] {
    return ToolSupport::parse_number_option("--train", text.c_str(), most);
  });
  const std::optional<std::uint64_t> jobs = rules.value && !rules.negative &&
                                                    *rules.value >= 1 &&
                                                    *rules.value <= 4096
                                                ? rules.value
                                                : std::nullopt;
  check("--jobs", text, jobs, [&] {
    return std::uint64_t{ToolSupport::parse_jobs_option(text.c_str())};
  });
  return 0;
}

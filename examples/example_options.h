// The command lines of the example programs, read alike: "--name=VALUE"
// options, operands, -h and --help, and numbers. A mistyped option is
// refused rather than taken for a file name.

#ifndef TARNWICK_EXAMPLES_EXAMPLE_OPTIONS_H_
#define TARNWICK_EXAMPLES_EXAMPLE_OPTIONS_H_

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ExampleOptions {

// The status of a usage error; a failure of the program's own work is 1.
constexpr int USAGE_ERROR = 2;

// An option "--NAME=VALUE" and the string its value goes to.
using Option = std::pair<std::string, std::string*>;

// The program's name in its messages: argv[0], or `fallback` when exec gave
// none.
inline const char* program_name(int argc, char** argv, const char* fallback) {
  return argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0]
                                                              : fallback;
}

// Reads argv[1...]. -h or --help anywhere before "--" prints `usage` on
// standard output and returns 0, whatever else is there. "--NAME=VALUE" sets a
// known option (the last one given wins),
// "--" ends the options, and every other argument is an operand, of which
// there must be `min_operands` to `max_operands`. An unknown option, a known
// one without "=VALUE", or a wrong number of operands prints a line and
// `usage` on standard error and returns USAGE_ERROR. Otherwise returns
// nothing: the program goes on.
inline std::optional<int> parse(int argc, char** argv, const char* program,
                                const std::string& usage,
                                const std::vector<Option>& options,
                                std::vector<std::string>& operands,
                                std::size_t min_operands = 0,
                                std::size_t max_operands = 0) {
  const auto refuse = [&](const std::string& what) {
    std::cerr << program << ": " << what << "\n" << usage;
    return USAGE_ERROR;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") break;
    if (argument == "-h" || argument == "--help") {
      std::cout << usage;
      return 0;
    }
  }
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(
        0, equals == std::string::npos ? argument.size() : equals);
    bool known = false;
    for (const auto& [option, value] : options) {
      if (name != "--" + option) continue;
      if (equals == std::string::npos) {
        return refuse("option " + name + " needs a value: " + name + "=...");
      }
      *value = argument.substr(equals + 1);
      known = true;
    }
    if (!known) return refuse("unknown option: " + argument);
  }
  if (operands.size() < min_operands) return refuse("missing operand");
  if (operands.size() > max_operands) {
    return refuse("unexpected operand: " + operands[max_operands]);
  }
  return std::nullopt;
}

// `text` as a decimal number, or the error "bad WHAT: TEXT".
inline std::uint64_t number(const std::string& text, const std::string& what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || text[0] < '0' ||
      text[0] > '9') {
    throw std::runtime_error("bad " + what + ": " + text);
  }
  return value;
}

}  // namespace ExampleOptions

#endif  // TARNWICK_EXAMPLES_EXAMPLE_OPTIONS_H_

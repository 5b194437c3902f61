// Private to the tools: what every tool's main does around its own work, so
// that they all name themselves and report failures alike. Not installed.

#ifndef TARNWICK_TOOLS_COMMON_TOOL_MAIN_H_
#define TARNWICK_TOOLS_COMMON_TOOL_MAIN_H_

#include <csignal>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace ToolSupport {

// The name messages begin with: argv[0], or `tool_name` when exec gave an
// empty argument vector.
inline const char* program_name(int argc, char** argv, const char* tool_name) {
  return argc > 0 && argv[0] ? argv[0] : tool_name;
}

// Returns what `body` returns; a std::exception from it ends in one line
// "PROGRAM: message" on standard error and status 1. Every step runs inside,
// so that even a failed allocation of a path ends in an error line rather
// than an abort. SIGXFSZ is ignored first: a file-size limit is then a
// write that fails with EFBIG, reported as every other write failure,
// rather than the end of the process without a word.
template <typename Body>
int run_reporting_errors(const char* program, Body&& body) {
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return body();
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << "\n";
    return 1;
  }
}

// The error "PATH: message", for a failure that concerns the file at `path`;
// a message that ends in ": PATH" names it already and stays as it is.
inline std::runtime_error error_naming(const std::string& path,
                                       const std::string& message) {
  const std::string named = ": " + path;
  if (message.size() >= named.size() &&
      message.compare(message.size() - named.size(), named.size(), named) ==
          0) {
    return std::runtime_error(message);
  }
  return std::runtime_error(path + ": " + message);
}

// What `read` returns; its failure names the file it was reading once, as
// error_naming does.
template <typename Read>
auto reading(const std::string& path, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::runtime_error& error) {
    throw error_naming(path, error.what());
  }
}

}  // namespace ToolSupport

#endif  // TARNWICK_TOOLS_COMMON_TOOL_MAIN_H_

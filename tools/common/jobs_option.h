// Private to the tools: the one rule for --jobs, so that every tool that runs
// work at once takes the same values. Not installed.

#ifndef TARNWICK_TOOLS_COMMON_JOBS_OPTION_H_
#define TARNWICK_TOOLS_COMMON_JOBS_OPTION_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tools/common/size_option.h"

namespace ToolSupport {

// More threads than this only cost memory and start-up on any machine the
// tools run on.
constexpr unsigned MAX_JOBS = 4096;

// Returns the value of --jobs, 1 .. MAX_JOBS; throws "bad --jobs: " + text for
// anything else.
inline unsigned parse_jobs_option(const char* text) {
  const std::uint64_t jobs = parse_number_option("--jobs", text, MAX_JOBS);
  if (jobs == 0) throw std::runtime_error(std::string("bad --jobs: ") + text);
  return static_cast<unsigned>(jobs);
}

}  // namespace ToolSupport

#endif  // TARNWICK_TOOLS_COMMON_JOBS_OPTION_H_

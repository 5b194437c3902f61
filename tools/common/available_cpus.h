// Private to the tools: how many threads a tool starts by default. Not
// installed.

#ifndef TARNWICK_TOOLS_COMMON_AVAILABLE_CPUS_H_
#define TARNWICK_TOOLS_COMMON_AVAILABLE_CPUS_H_

#include <sched.h>

#include <thread>

namespace ToolSupport {

// The CPUs this process may run on (its affinity mask, as taskset or a
// container's cpuset leaves it), at least 1. Where the mask cannot be read,
// every CPU of the machine.
inline unsigned available_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1;
}

}  // namespace ToolSupport

#endif  // TARNWICK_TOOLS_COMMON_AVAILABLE_CPUS_H_

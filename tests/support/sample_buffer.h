// A sample list as one StateSampleBuffer, for the tests of what takes one.

#ifndef TARNWICK_TESTS_SUPPORT_SAMPLE_BUFFER_H_
#define TARNWICK_TESTS_SUPPORT_SAMPLE_BUFFER_H_

#include <string>
#include <vector>

#include "network/state_sample_view.h"

namespace tarnwick_test {

// The samples in one buffer, in order, as the log readers would hold them.
inline Network::StateSampleBuffer buffer_of(
    const std::vector<std::string>& samples) {
  Network::StateSampleBuffer buffer;
  for (const std::string& sample : samples) buffer.append(sample);
  return buffer;
}

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_SAMPLE_BUFFER_H_

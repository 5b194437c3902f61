#include "bench/naive_readers.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "tests/support/log_oracle.h"

namespace TarnwickBench {

std::string naive_read(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) throw std::runtime_error("could not open file: " + path);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

std::vector<std::string> naive_read_state_sample_file(const std::string& path) {
  // The log oracle's read: the whole stream decoded into a string that grows
  // by appending, then split into a list that grows by doubling.
  tarnwick_test::oracle::Outcome outcome =
      tarnwick_test::oracle::read_log(naive_read(path));
  if (!outcome.error.empty()) throw std::runtime_error(outcome.error);
  return std::move(outcome.samples);
}

}  // namespace TarnwickBench

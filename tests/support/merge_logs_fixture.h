// What the tests of tarnwick-merge-logs share: logs whose every sample names
// its log and its place, the tool run as a process, and the merged log read
// back with the independent oracle (tests/support/log_oracle.h).

#ifndef TARNWICK_TESTS_MERGE_LOGS_FIXTURE_H_
#define TARNWICK_TESTS_MERGE_LOGS_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace merge_logs_test {

using Samples = std::vector<std::string>;

inline const std::string TOOL = TARNWICK_MERGE_LOGS;

// Sample `index` of log `log`: its own name, then `padding` bytes of filler.
inline std::string tagged_sample(std::size_t log, std::size_t index,
                                 std::size_t padding = 0) {
  return "L" + std::to_string(log) + "#" + std::to_string(index) + ";" +
         std::string(padding, static_cast<char>('a' + (index + log) % 26));
}

// Where a tagged sample came from: {log, index}.
inline std::pair<std::size_t, std::size_t> origin(const std::string& sample) {
  const std::size_t hash = sample.find('#');
  const std::size_t end = sample.find(';');
  return {std::stoul(sample.substr(1, hash - 1)),
          std::stoul(sample.substr(hash + 1, end - hash - 1))};
}

// The names in `dir`: a temporary file left behind shows here.
inline std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class MergeLogsTest : public ::testing::Test {
 protected:
  // Writes `samples` as a log through StateSampleWriter; returns its path.
  std::string write_log(const std::string& name, const Samples& samples) {
    const std::string path = dir_.file(name);
    Network::StateSampleWriter writer(path, 0);
    for (const std::string& sample : samples) writer.write_record(sample);
    writer.close();
    return path;
  }

  // `sizes.size()` logs of tagged samples, log i holding sizes[i].
  std::vector<std::string> tagged_logs(const std::vector<std::size_t>& sizes,
                                       std::size_t padding = 0) {
    std::vector<std::string> paths;
    for (std::size_t log = 0; log < sizes.size(); ++log) {
      Samples samples;
      for (std::size_t i = 0; i < sizes[log]; ++i) {
        samples.push_back(tagged_sample(log, i, padding));
      }
      paths.push_back(write_log("in" + std::to_string(log) + ".log", samples));
    }
    return paths;
  }

  static TestProcess::Result run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), TOOL);
    return TestProcess::run(TOOL, args);
  }

  // The summary line the tool must print.
  static std::string summary(std::uint64_t kept, const std::string& output,
                             std::uint64_t total, std::size_t logs) {
    return "tarnwick-merge-logs: wrote " + std::to_string(kept) +
           " samples to " + output + " from " + std::to_string(total) +
           " samples in " + std::to_string(logs) +
           (logs == 1 ? " log\n" : " logs\n");
  }

  // The log the independent oracle reads in `bytes`; a log it refuses fails
  // the test.
  static Samples decoded(const std::string& bytes) {
    const tarnwick_test::oracle::Outcome read =
        tarnwick_test::oracle::read_log(bytes);
    EXPECT_EQ(read.error, "");
    return read.samples;
  }

  // The merged log at `path` through the independent oracle, as decoded.
  static Samples read_back(const std::string& path) {
    SCOPED_TRACE(path);
    return decoded(tarnwick_test::read_file(path));
  }

  tarnwick_test::TempDir dir_;
  const std::string out_ = dir_.file("merged.log");
};

}  // namespace merge_logs_test

#endif  // TARNWICK_TESTS_MERGE_LOGS_FIXTURE_H_

// tarnwick-compile-dictionary trains from the one-buffer read; its dictionary
// must be the one trained from read_state_sample_file's list of the same log,
// byte for byte, with the same sample count in its summary line.

#include <zstd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "network/state_samples.h"
#include "tests/support/log_oracle.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::log_content;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frames;

// Runs the dictionary compiler as a child process and checks it against in-process library calls
// on the same log. Each case writes a log, derives the expected dictionary and sample count from
// it, then compares them with the tool's decompressed output and error text. The samples mix in
// empty records at positions drawn from a fixed seed, so every run gets the same list.
std::vector<std::string> samples_with_empties() {
  std::vector<std::string> samples;
  std::mt19937 engine(3);
  for (const std::string& sample : tarnwick_test::training_samples()) {
    if (engine() % 9 == 0) samples.emplace_back();
    samples.push_back(sample);
  }
  return samples;
}

TEST(CompileFromBufferTest, DictionaryIsTheOneTrainedFromTheSampleList) {
  TempDir dir;
  const std::string log = dir.file("samples.log");
  const std::string out = dir.file("dict.zst");
  const std::vector<std::string> samples = samples_with_empties();
  // Empty `bytes` means the case's log comes from `StateSampleWriter`; otherwise the bytes are
  // written as they stand.
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t max_samples;
  } cases[] = {
      {"writer log", "", 0},
      {"frames cut inside records",
       zstd_frames(log_content(samples), {7, 1001, 5003}), 0},
      {"writer log, first 250 samples", "", 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) {
      Network::StateSampleWriter writer(log, 0);
      for (const std::string& sample : samples) writer.write_record(sample);
      writer.close();
    } else {
      write_file(log, c.bytes);
    }
    const std::vector<std::string> list =
        Network::read_state_sample_file(log, c.max_samples);
    // The 4096 must match `--dict-size` below, as `max_samples` must match in both reads, or the
    // two trainings would differ.
    const std::string expected = Network::train_state_dictionary(list, 4096);

    const TestProcess::Result result = TestProcess::run(
        TARNWICK_COMPILE_DICTIONARY,
        {"tarnwick-compile-dictionary", "--dict-size=4096",
         "--max-samples=" + std::to_string(c.max_samples), log, out});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string file = read_file(out);
    std::string raw(expected.size(), '\0');
    // An unknown or invalid frame size comes back as a huge value, so it fails here too, before
    // decompression.
    ASSERT_EQ(ZSTD_getFrameContentSize(file.data(), file.size()), raw.size());
    ASSERT_EQ(ZSTD_decompress(raw.data(), raw.size(), file.data(), file.size()),
              raw.size());
    EXPECT_TRUE(raw == expected) << "not the list form's dictionary";
    // Only the line's tail is matched: for a list of 250 it must hold "and 250 samples, id ", the
    // id and a newline.
    EXPECT_NE(result.err.find(" raw dictionary bytes and " +
                              std::to_string(list.size()) + " samples, id " +
                              Network::state_dictionary_id(expected) + "\n"),
              std::string::npos)
        << result.err;
  }
}

}  // namespace

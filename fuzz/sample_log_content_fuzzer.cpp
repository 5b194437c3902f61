// Arbitrary log content, wrapped in one to four zstd frames split at fuzzed
// places, so that the record parser itself is reached: the read must give
// exactly the samples or the message that the content calls for.
//
// Input: one byte of settings (bits 0-1: frames - 1; bits 2-7: max_samples),
// one byte per split point after the first frame, then the content.

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "network/state_samples.h"
#include "tests/support/log_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const FuzzSupport::ScratchFile file("sample-log-content");
  if (size < 1) return 0;
  const std::size_t frames = (data[0] & 3u) + 1;
  const std::uint64_t max_samples = data[0] >> 2;
  if (size < frames) return 0;
  const std::string content(reinterpret_cast<const char*>(data + frames),
                            size - frames);

  std::vector<std::size_t> cuts{0, content.size()};
  for (std::size_t i = 1; i < frames; ++i) {
    cuts.push_back(content.empty() ? 0 : data[i] % (content.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  std::string log;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::size_t length = cuts[i + 1] - cuts[i];
    std::string frame(ZSTD_compressBound(length), '\0');
    const std::size_t written = ZSTD_compress(
        frame.data(), frame.size(), content.data() + cuts[i], length, 1);
    if (ZSTD_isError(written)) FuzzSupport::fail("zstd cannot compress");
    log.append(frame.data(), written);
  }
  file.write(log.data(), log.size());

  tarnwick_test::oracle::Outcome got;
  try {
    got.samples = Network::read_state_sample_file(file.path(), max_samples);
  } catch (const Network::Error& error) {
    // The content is all in memory and whole: only its records can fail.
    FuzzSupport::expect_kind(error, Network::ErrorKind::CorruptLog);
    got.error = error.what();
  }
  if (got != tarnwick_test::oracle::parse_log_content(content, max_samples)) {
    FuzzSupport::fail("read differs from the content's own parse");
  }
  return 0;
}

// The dictionaries the packet, stream and C API harnesses share: the
// raw-content one that make_corpus.sh writes the seeds with, and one trained
// from the game-state example's samples.

#ifndef TARNWICK_FUZZ_HARNESS_DICTIONARIES_H_
#define TARNWICK_FUZZ_HARNESS_DICTIONARIES_H_

#include <zdict.h>

#include <cstddef>
#include <string>
#include <vector>

#include "examples/game_state_samples.h"
#include "fuzz/fuzz_support.h"

namespace FuzzSupport {

inline constexpr char RAW_DICTIONARY[] =
    "{\"tick\":0,\"player\":1,\"position\":[0,0,0],\"velocity\":[0,0,0],"
    "\"health\":100}";

// A 4 KiB dictionary trained by zstd on 2000 samples of the example's game
// state, the same bytes on every run.
inline std::string trained_dictionary() {
  GameState::SampleStream stream(11);
  std::string joined;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 2000; ++i) {
    const std::string sample = stream.next();
    joined += sample;
    sizes.push_back(sample.size());
  }
  std::string dictionary(4096, '\0');
  const std::size_t size =
      ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), joined.data(),
                            sizes.data(), static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(size)) fail("training the harness's dictionary failed");
  dictionary.resize(size);
  return dictionary;
}

}  // namespace FuzzSupport

#endif  // TARNWICK_FUZZ_HARNESS_DICTIONARIES_H_

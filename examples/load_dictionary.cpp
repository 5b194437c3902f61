// tarnwick-load-example: loads a dictionary file as a peer would at start-up,
// then shows what the dictionary buys: fresh game-state samples, which it was
// not trained on, compressed one by one as packets with zstd at level 3,
// without and with the dictionary.
//
//   tarnwick-load-example DICTIONARY [EXPECTED_ID]
//
// With EXPECTED_ID (the id that tarnwick-compile-dictionary printed), fails
// unless the loaded dictionary has that id.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "examples/game_state_samples.h"
#include "network/state_samples.h"

namespace {

constexpr int LEVEL = 3;
constexpr int FRESH_SAMPLES = 2000;
constexpr std::uint64_t FRESH_SEED = 2;  // tarnwick-record-example uses 1

struct ZstdFree {
  void operator()(ZSTD_CCtx* p) const { ZSTD_freeCCtx(p); }
  void operator()(ZSTD_DCtx* p) const { ZSTD_freeDCtx(p); }
  void operator()(ZSTD_CDict* p) const { ZSTD_freeCDict(p); }
  void operator()(ZSTD_DDict* p) const { ZSTD_freeDDict(p); }
};

template <typename T>
std::unique_ptr<T, ZstdFree> own(T* object, const char* what) {
  if (object == nullptr) {
    // zstd returns null both when memory runs out and when a dictionary's
    // content is not one it can use.
    throw std::runtime_error(std::string("zstd could not create the ") + what);
  }
  return std::unique_ptr<T, ZstdFree>(object);
}

std::size_t check(std::size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw std::runtime_error(std::string(what) +
                             " failed: " + ZSTD_getErrorName(result));
  }
  return result;
}

// One packet: the sample as one zstd frame, with the dictionary if given.
std::string compress(ZSTD_CCtx* cctx, const ZSTD_CDict* cdict,
                     const std::string& sample) {
  std::string packet(ZSTD_compressBound(sample.size()), '\0');
  const std::size_t size = check(
      cdict ? ZSTD_compress_usingCDict(cctx, packet.data(), packet.size(),
                                       sample.data(), sample.size(), cdict)
            : ZSTD_compressCCtx(cctx, packet.data(), packet.size(),
                                sample.data(), sample.size(), LEVEL),
      "zstd compression");
  packet.resize(size);
  return packet;
}

// What the receiving peer does with a packet.
std::string decompress(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict,
                       const std::string& packet, std::size_t size) {
  std::string sample(size, '\0');
  const std::size_t got =
      check(ZSTD_decompress_usingDDict(dctx, sample.data(), sample.size(),
                                       packet.data(), packet.size(), ddict),
            "zstd decompression");
  sample.resize(got);
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "tarnwick-load-example";
  if (argc < 2 || argc > 3) {
    std::cerr << "Usage: " << program << " DICTIONARY [EXPECTED_ID]\n";
    return 1;
  }
  try {
    const std::string path = argv[1];
    const std::string dictionary = Network::read_state_dictionary_file(path);
    const std::string id = Network::state_dictionary_id(dictionary);
    std::cout << "loaded dictionary " << id << " (" << dictionary.size()
              << " bytes) from " << path << "\n";
    if (argc > 2) {
      if (id != argv[2]) {
        throw std::runtime_error("dictionary id " + id + " differs from " +
                                 argv[2]);
      }
      std::cout << "id " << id << " matches the expected id\n";
    }

    const auto cdict =
        own(ZSTD_createCDict(dictionary.data(), dictionary.size(), LEVEL),
            "compression dictionary");
    const auto ddict =
        own(ZSTD_createDDict(dictionary.data(), dictionary.size()),
            "decompression dictionary");
    const auto cctx = own(ZSTD_createCCtx(), "compression context");
    const auto dctx = own(ZSTD_createDCtx(), "decompression context");

    GameState::SampleStream stream(FRESH_SEED);
    std::size_t raw = 0, plain = 0, with_dictionary = 0;
    for (int i = 0; i < FRESH_SAMPLES; ++i) {
      const std::string sample = stream.next();
      const std::string packet = compress(cctx.get(), cdict.get(), sample);
      if (decompress(dctx.get(), ddict.get(), packet, sample.size()) !=
          sample) {
        throw std::runtime_error("a packet did not decompress to its sample");
      }
      raw += sample.size();
      plain += compress(cctx.get(), nullptr, sample).size();
      with_dictionary += packet.size();
    }

    const auto mean = [](std::size_t total) {
      return static_cast<double>(total) / FRESH_SAMPLES;
    };
    const auto row = [&](const char* label, std::size_t total) {
      std::cout << "  " << std::left << std::setw(26) << label << std::right
                << std::setw(7) << mean(total) << "\n";
    };
    std::cout << std::fixed << std::setprecision(1) << FRESH_SAMPLES
              << " fresh samples, mean bytes per sample:\n";
    row("raw", raw);
    row("zstd level 3", plain);
    row("zstd level 3, dictionary", with_dictionary);
    std::cout << "the dictionary saves " << mean(plain - with_dictionary)
              << " bytes per sample ("
              << 100.0 * static_cast<double>(plain - with_dictionary) /
                     static_cast<double>(plain)
              << "%)\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << "\n";
    return 1;
  }
}

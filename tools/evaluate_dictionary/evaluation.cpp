// The measurements behind each row of the evaluation report.

#include "tools/evaluate_dictionary/evaluation.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace EvaluateDictionary {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ZstdFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

std::size_t checked(std::size_t code, const char* what) {
  if (ZSTD_isError(code)) {
    throw std::runtime_error(std::string(what) + ZSTD_getErrorName(code));
  }
  return code;
}

std::size_t largest(Network::StateSampleView samples) {
  const std::size_t* sizes = samples.sizes();
  return samples.empty() ? 0 : *std::max_element(sizes, sizes + samples.size());
}

// Room for every packet at once, so that the timed loop never reallocates.
std::size_t packet_bound(Network::StateSampleView samples) {
  std::size_t bound = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    bound += ZSTD_compressBound(samples.sizes()[i]);
  }
  return bound;
}

// The figures that follow from the packet sizes alone.
Figures from_sizes(Network::StateSampleView samples,
                   std::vector<std::uint64_t>& sizes) {
  Figures figures;
  figures.packets = sizes.size();
  figures.state_bytes = samples.bytes().size();
  for (const std::uint64_t size : sizes) figures.packet_bytes += size;
  figures.p50_packet_bytes = nearest_rank(sizes, 50);
  figures.p99_packet_bytes = nearest_rank(sizes, 99);
  return figures;
}

[[noreturn]] void mismatch(std::uint64_t index, const std::string& name) {
  throw std::runtime_error("state packet round trip mismatch: sample " +
                           std::to_string(index) + " with " + name);
}

// The four bytes a state packet leaves off the front of its zstd frame.
constexpr unsigned char FRAME_MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};

}  // namespace

std::uint64_t nearest_rank(std::vector<std::uint64_t>& sizes, unsigned p) {
  if (sizes.empty()) return 0;
  const std::size_t rank = std::max<std::size_t>(
      1, (sizes.size() * p + 99) / 100);  // ceil(p * n / 100)
  const auto at = sizes.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(sizes.begin(), at, sizes.end());
  return *at;
}

Figures measure_raw(Network::StateSampleView samples) {
  std::vector<std::uint64_t> sizes(samples.sizes(),
                                   samples.sizes() + samples.size());
  return from_sizes(samples, sizes);
}

Figures summarize(Network::StateSampleView samples,
                  std::vector<Stretch>& stretches) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(samples.size());
  double compress_seconds = 0;
  double decompress_seconds = 0;
  for (Stretch& stretch : stretches) {
    sizes.insert(sizes.end(), stretch.sizes.begin(), stretch.sizes.end());
    stretch.sizes = {};
    compress_seconds += stretch.compress_seconds;
    decompress_seconds += stretch.decompress_seconds;
  }
  Figures figures = from_sizes(samples, sizes);
  figures.compress_seconds = compress_seconds;
  figures.decompress_seconds = decompress_seconds;
  return figures;
}

Stretch measure_without_dictionary(Network::StateSampleView samples, int level,
                                   std::uint64_t first_index) {
  const std::unique_ptr<ZSTD_CCtx, ZstdFree> compressor(ZSTD_createCCtx());
  const std::unique_ptr<ZSTD_DCtx, ZstdFree> decompressor(ZSTD_createDCtx());
  if (!compressor || !decompressor) throw std::bad_alloc();
  constexpr char COMPRESSION[] = "zstd compression failed: ";
  // The packet form's frame options, on zstd's plain context.
  checked(
      ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_compressionLevel, level),
      COMPRESSION);
  checked(ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_contentSizeFlag, 1),
          COMPRESSION);
  checked(ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_checksumFlag, 0),
          COMPRESSION);
  checked(ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_dictIDFlag, 0),
          COMPRESSION);

  const std::size_t max_state_size = largest(samples);
  std::string frame(ZSTD_compressBound(max_state_size), '\0');
  std::string packets;
  packets.reserve(packet_bound(samples));
  std::vector<std::uint64_t> sizes;
  sizes.reserve(samples.size());

  Clock::time_point start = Clock::now();
  for (const std::string_view state : samples) {
    const std::size_t size =
        checked(ZSTD_compress2(compressor.get(), frame.data(), frame.size(),
                               state.data(), state.size()),
                COMPRESSION);
    packets.append(frame, sizeof(FRAME_MAGIC), size - sizeof(FRAME_MAGIC));
    sizes.push_back(size - sizeof(FRAME_MAGIC));
  }
  const double compress_seconds = seconds_since(start);

  std::string state(max_state_size, '\0');
  std::memcpy(frame.data(), FRAME_MAGIC, sizeof(FRAME_MAGIC));
  std::size_t offset = 0;
  std::size_t index = 0;
  start = Clock::now();
  for (const std::string_view expected : samples) {
    const std::size_t size = sizes[index++];
    std::memcpy(frame.data() + sizeof(FRAME_MAGIC), packets.data() + offset,
                size);
    offset += size;
    const std::size_t got = checked(
        ZSTD_decompressDCtx(decompressor.get(), state.data(), state.size(),
                            frame.data(), size + sizeof(FRAME_MAGIC)),
        "zstd decompression failed: ");
    if (std::string_view(state.data(), got) != expected) {
      mismatch(first_index + index - 1, "no dictionary");
    }
  }
  const double decompress_seconds = seconds_since(start);

  return {std::move(sizes), compress_seconds, decompress_seconds};
}

Stretch measure_packets(Network::StateSampleView samples,
                        const Network::StatePacketDictionary& dictionary,
                        std::uint64_t first_index, const std::string& name) {
  Network::StatePacketCompressor compressor(dictionary);
  Network::StatePacketDecompressor decompressor(dictionary, largest(samples));
  std::string packets;
  packets.reserve(packet_bound(samples));
  std::vector<std::uint64_t> sizes;
  sizes.reserve(samples.size());
  std::string packet;

  Clock::time_point start = Clock::now();
  for (const std::string_view state : samples) {
    compressor.compress(state, packet);
    packets += packet;
    sizes.push_back(packet.size());
  }
  const double compress_seconds = seconds_since(start);

  std::string state;
  const std::string_view all(packets);
  std::size_t offset = 0;
  std::size_t index = 0;
  start = Clock::now();
  for (const std::string_view expected : samples) {
    const std::size_t size = sizes[index++];
    decompressor.decompress(all.substr(offset, size), state);
    offset += size;
    if (state != expected) mismatch(first_index + index - 1, name);
  }
  const double decompress_seconds = seconds_since(start);

  return {std::move(sizes), compress_seconds, decompress_seconds};
}

std::vector<Training> train_dictionaries(
    Network::StateSampleView samples,
    const std::vector<std::uint64_t>& capacities, unsigned jobs,
    const std::function<void(std::size_t done)>& progress) {
  std::vector<Training> trainings(capacities.size());
  run_parallel(
      capacities.size(), jobs,
      [&](std::size_t index) {
        Training& training = trainings[index];
        training.capacity = capacities[index];
        const Clock::time_point start = Clock::now();
        training.dictionary =
            Network::train_state_dictionary(samples, training.capacity);
        training.seconds = seconds_since(start);
      },
      progress);
  return trainings;
}

void run_parallel(std::size_t count, unsigned jobs,
                  const std::function<void(std::size_t index)>& task,
                  const std::function<void(std::size_t done)>& progress) {
  std::vector<std::exception_ptr> errors(count);
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::size_t done = 0;
  const auto work = [&] {
    for (std::size_t index; (index = next++) < count;) {
      try {
        task(index);
      } catch (...) {
        errors[index] = std::current_exception();
      }
      const std::lock_guard<std::mutex> hold(lock);
      ++done;
      if (progress) progress(done);
    }
  };

  {
    // Joined on every way out, a failure to start one included.
    struct Joiner {
      std::vector<std::thread> threads;
      ~Joiner() {
        for (std::thread& thread : threads) thread.join();
      }
    } helpers;
    const std::size_t wanted = std::min<std::size_t>(jobs, count);
    for (std::size_t started = 1; started < wanted; ++started) {
      try {
        helpers.threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads at once, the same work
      }
    }
    work();
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace EvaluateDictionary

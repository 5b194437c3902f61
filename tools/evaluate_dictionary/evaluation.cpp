// The measurements behind each row of the evaluation report.

#include "tools/evaluate_dictionary/evaluation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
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

std::size_t largest(Network::StateSampleView samples) {
  const std::size_t* sizes = samples.sizes();
  return samples.empty() ? 0 : *std::max_element(sizes, sizes + samples.size());
}

// Room for every packet at once, so that the timed loop never reallocates.
std::size_t packet_bound(Network::StateSampleView samples) {
  std::size_t bound = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    bound +=
        Network::StatePacketCompressor::max_packet_size(samples.sizes()[i]);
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

}  // namespace

bool in_zstd_dictionary_format(const std::string& dictionary) {
  return dictionary.size() >= 8 &&
         dictionary.compare(0, 4, "\x37\xA4\x30\xEC") == 0;
}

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

Stretch measure_stretch(Network::StateSampleView log, std::size_t first,
                        std::size_t count, const Method& method) {
  const Network::StateSampleView samples = log.subview(first).first(count);
  // The baselines of delta packets, one behind the samples by the lag; the
  // first `lag` samples of the log have none.
  const std::size_t lag = method.lag;
  const std::size_t unbased = std::min(count, lag > first ? lag - first : 0);
  const Network::StateSampleView baselines =
      lag == 0 || unbased == count
          ? Network::StateSampleView()
          : log.subview(first + unbased - lag).first(count - unbased);
  Network::StatePacketCompressor compressor(*method.dictionary);
  Network::StatePacketDecompressor decompressor(*method.dictionary,
                                                largest(samples));
  std::string packets;
  packets.reserve(packet_bound(samples));
  std::vector<std::uint64_t> sizes;
  sizes.reserve(count);
  std::string packet;

  Clock::time_point start = Clock::now();
  if (lag == 0) {
    for (const std::string_view state : samples) {
      compressor.compress(state, packet);
      packets += packet;
      sizes.push_back(packet.size());
    }
  } else {
    // The baseline in a buffer of its own, as a peer holds it: at some
    // levels zstd parses a state that follows its prefix in memory, as a
    // sample follows the one before in the log, otherwise.
    std::string held;
    auto baseline = baselines.begin();
    std::size_t index = 0;
    for (const std::string_view state : samples) {
      if (index++ < unbased) {
        held.clear();
      } else {
        held.assign(*baseline++);
      }
      compressor.compress_delta(state, held, packet);
      packets += packet;
      sizes.push_back(packet.size());
    }
  }
  const double compress_seconds = seconds_since(start);

  std::string state;
  const std::string_view all(packets);
  std::size_t offset = 0;
  std::size_t index = 0;
  auto baseline = baselines.begin();
  start = Clock::now();
  for (const std::string_view expected : samples) {
    const std::string_view received = all.substr(offset, sizes[index]);
    offset += sizes[index];
    if (lag == 0) {
      decompressor.decompress(received, state);
    } else {
      decompressor.decompress_delta(
          received, index < unbased ? std::string_view() : *baseline++, state);
    }
    if (state != expected) mismatch(first + index, method.name);
    ++index;
  }
  const double decompress_seconds = seconds_since(start);

  return {std::move(sizes), compress_seconds, decompress_seconds};
}

std::vector<Figures> measure_methods(
    Network::StateSampleView log, std::size_t first, std::size_t count,
    const std::vector<Method>& methods, unsigned jobs,
    const std::function<void(std::size_t done, std::size_t tasks)>& progress) {
  const std::size_t rows = methods.size();
  if (rows == 0) return {};
  // Each stretch's loops time one core.
  const std::size_t stretches = std::max<std::size_t>(
      1, std::min<std::size_t>((jobs + rows - 1) / rows, count / MIN_STRETCH));
  const std::size_t stretch_size = (count + stretches - 1) / stretches;
  std::vector<std::vector<Stretch>> results(rows,
                                            std::vector<Stretch>(stretches));
  const std::size_t tasks = rows * stretches;
  run_parallel(
      tasks, jobs,
      [&](std::size_t task) {
        const std::size_t row = task / stretches;
        const std::size_t start = task % stretches * stretch_size;
        results[row][task % stretches] = measure_stretch(
            log, first + start, std::min(stretch_size, count - start),
            methods[row]);
      },
      [&](std::size_t done) {
        if (progress) progress(done, tasks);
      });
  const Network::StateSampleView evaluated = log.subview(first).first(count);
  std::vector<Figures> figures;
  figures.reserve(rows);
  for (std::vector<Stretch>& row : results) {
    figures.push_back(summarize(evaluated, row));
  }
  return figures;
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

std::vector<Training> tune_dictionaries(
    Network::StateSampleView samples, const std::vector<Training>& defaults,
    int level, std::uint64_t seed, unsigned jobs,
    const std::function<void(std::size_t index, std::size_t done,
                             std::size_t candidates)>& progress) {
  std::vector<Training> trainings(defaults.size());
  for (std::size_t index = 0; index < defaults.size(); ++index) {
    Training& training = trainings[index];
    training.capacity = defaults[index].capacity;
    // The library runs its candidates through this pool; which thread takes
    // which candidate changes nothing in the result.
    const auto run_all = [&](std::size_t count,
                             const std::function<void(std::size_t)>& job) {
      if (progress) progress(index, 0, count);
      run_parallel(count, jobs, job, [&](std::size_t done) {
        if (progress) progress(index, done, count);
      });
    };
    const Clock::time_point start = Clock::now();
    training.dictionary = Network::search_state_dictionary(
                              samples, training.capacity, level, seed, run_all,
                              &defaults[index].dictionary)
                              .dictionary;
    training.seconds = seconds_since(start);
  }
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

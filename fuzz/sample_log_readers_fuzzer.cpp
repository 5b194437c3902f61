// The same file bytes through the three log readers: the list reader and the
// one-buffer reader end alike, with the same samples or the same message;
// the streaming reader gives those samples where they succeed and otherwise
// fails too, with the same message or one of the differences its header
// documents, after no sample that libzstd, fed a byte at a time, does not
// decode from these bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "network/state_samples.h"
#include "tests/support/log_oracle.h"
#include "tests/support/reader_messages.h"

namespace {

struct Outcome {
  std::vector<std::string> samples;
  std::string error;
  Network::ErrorKind kind{};
  bool out_of_memory = false;
};

template <typename Read>
Outcome outcome_of(Read&& read) {
  Outcome outcome;
  try {
    read(outcome.samples);
  } catch (const std::bad_alloc&) {
    outcome.out_of_memory = true;
  } catch (const Network::Error& error) {
    outcome.error = error.what();
    outcome.kind = error.kind();
  }
  return outcome;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // compare clamps the length to the text, so "ab" against the prefix "abc" is unequal, not out of
  // range.
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const FuzzSupport::ScratchFile file("sample-log-readers");
  file.write(data, size);
  const std::string& path = file.path();
  const Outcome list = outcome_of([&](std::vector<std::string>& samples) {
    samples = Network::read_state_sample_file(path);
  });
  const Outcome buffer = outcome_of([&](std::vector<std::string>& samples) {
    for (const std::string_view sample :
         Network::read_state_sample_buffer(path)) {
      samples.emplace_back(sample);
    }
  });
  const Outcome stream = outcome_of([&](std::vector<std::string>& samples) {
    Network::StateSampleReader reader(path);
    std::string_view sample;
    while (reader.next(sample)) samples.emplace_back(sample);
    if (reader.next(sample)) FuzzSupport::fail("a sample after the end");
  });
  if (list.out_of_memory || buffer.out_of_memory || stream.out_of_memory) {
    return 0;
  }
  for (const Outcome* outcome : {&list, &stream}) {
    if (outcome->error.empty()) continue;
    const std::string fixed =
        ReaderMessages::classify(outcome->error, "sample file", path);
    if (fixed.empty()) {
      FuzzSupport::fail("unexpected message: " + outcome->error);
    }
    if (outcome->kind != FuzzSupport::reader_kind(outcome->error, fixed)) {
      FuzzSupport::fail("another kind for: " + outcome->error);
    }
  }
  if (buffer.error != list.error || buffer.kind != list.kind ||
      buffer.samples != list.samples) {
    FuzzSupport::fail("the one-buffer reader and the list reader differ");
  }
  if (list.error.empty()) {
    if (!stream.error.empty() || stream.samples != list.samples) {
      FuzzSupport::fail("the streaming reader differs on a good log");
    }
    return 0;
  }
  if (stream.error.empty()) {
    FuzzSupport::fail("the streaming reader accepts what the others refuse: " +
                      list.error);
  }
  // It may word the failure otherwise, as below, but never as another kind.
  if (stream.kind != list.kind) {
    FuzzSupport::fail("the streaming reader fails as another kind: " +
                      stream.error + " against " + list.error);
  }
  if (stream.error != list.error) {
    const std::string failed = "zstd sample file decompression failed: ";
    const bool other_zstd_name =
        starts_with(list.error, failed) && starts_with(stream.error, failed);
    const bool magic_first = stream.error == "bad state sample file magic" &&
                             (starts_with(list.error, failed) ||
                              list.error == "truncated zstd sample file");
    if (!other_zstd_name && !magic_first) {
      FuzzSupport::fail("streaming \"" + stream.error +
                        "\" where the others "
                        "say \"" +
                        list.error + "\"");
    }
  }
  const std::vector<std::string> bound =
      tarnwick_test::oracle::records_before_error(
          std::string(reinterpret_cast<const char*>(data), size),
          stream.samples.size());
  if (stream.samples.size() > bound.size() ||
      !std::equal(stream.samples.begin(), stream.samples.end(),
                  bound.begin())) {
    FuzzSupport::fail(
        "the streaming reader gave samples these bytes do not "
        "hold");
  }
  return 0;
}

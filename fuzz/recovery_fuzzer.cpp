// Arbitrary file bytes recovered as a state sample log, beside the list
// reader and the log oracle on the same bytes: a log the reader takes whole
// is copied with the same samples; any other log gives exactly the whole
// records of what a decoder fed one byte at a time delivers, written as a
// complete log, with the oracle's account of where damage stopped it; bytes
// that hold no magic fail as the reader fails (an empty file with its own
// message), and write nothing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "network/state_samples.h"
#include "tests/support/log_oracle.h"
#include "tests/support/scratch.h"

namespace {

// How the list reader refuses the file at `path`; an empty message when it
// does not.
struct Refusal {
  std::string message;
  Network::ErrorKind kind{};
};

Refusal reader_refusal(const std::string& path) {
  try {
    Network::read_state_sample_file(path);
  } catch (const Network::Error& error) {
    return {error.what(), error.kind()};
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const FuzzSupport::ScratchFile input("recovery-input");
  static const std::string output = input.path() + ".recovered";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  input.write(data, size);
  std::remove(output.c_str());
  const tarnwick_test::oracle::Recovery expected =
      tarnwick_test::oracle::recover_log(bytes, 1);

  Network::StateSampleRecovery got;
  try {
    got = Network::recover_state_sample_log(input.path(), output);
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const Network::Error& error) {
    if (expected.is_log) {
      FuzzSupport::fail(std::string("a log refused: ") + error.what());
    }
    const Refusal refusal =
        bytes.empty()
            ? Refusal{"empty file (a writer that never flushed leaves one): "
                      "no samples to recover",
                      Network::ErrorKind::CorruptLog}
            : reader_refusal(input.path());
    FuzzSupport::expect_kind(error, refusal.kind);
    if (error.what() != refusal.message) {
      FuzzSupport::fail(std::string("not the reader's message: ") +
                        error.what());
    }
    if (tarnwick_test::file_exists(output)) {
      FuzzSupport::fail("output written for bytes that are no log");
    }
    return 0;
  }
  if (!expected.is_log) FuzzSupport::fail("bytes that are no log recovered");
  if (got.samples != expected.samples.size() ||
      got.dropped_bytes != expected.dropped ||
      got.complete != expected.complete || got.damaged != expected.damaged ||
      got.stopped_at != expected.stopped_at ||
      got.unused_bytes != expected.unused) {
    FuzzSupport::fail("the figures differ from the oracle's");
  }
  const std::string recovered = tarnwick_test::read_file(output);
  const tarnwick_test::oracle::Recovery written =
      tarnwick_test::oracle::recover_log(recovered);
  if (!written.complete || written.samples != expected.samples) {
    FuzzSupport::fail("the output is not the oracle's records, complete");
  }
  std::vector<std::string> listed;
  try {
    listed = Network::read_state_sample_file(output);
  } catch (const std::exception& error) {
    FuzzSupport::fail(std::string("the reader refuses the output: ") +
                      error.what());
  }
  if (listed != expected.samples) {
    FuzzSupport::fail("the reader reads other samples from the output");
  }
  if (reader_refusal(input.path()).message.empty() &&
      (!got.complete || recovered != bytes)) {
    FuzzSupport::fail("a log the reader takes is not copied as it is");
  }
  return 0;
}

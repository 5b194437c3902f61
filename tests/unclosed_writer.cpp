// tarnwick-test-unclosed-writer MODE PATH COUNT: records the samples of
// tests/unclosed_writer.h into a state sample log at PATH and never closes
// the writer, as a host does that crashes.
//   exit:  writes COUNT samples, then leaves through std::exit(0), which
//          flushes the C streams but ends no frame.
//   run:   writes COUNT samples, says "ready" on standard output, then goes
//          on writing until it is killed.

#include "tests/unclosed_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "network/state_samples.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
  // Never destroyed, as neither exit() nor a kill would destroy it; held
  // from a static so that a leak checker sees it still reachable.
  static Network::StateSampleWriter* writer =
      new Network::StateSampleWriter(argv[2], 0);
  std::uint64_t index = 0;
  for (; index < count; ++index) {
    writer->write_record(unclosed_writer::sample(index));
  }
  if (mode == "exit") std::exit(0);
  if (mode != "run") return 2;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (;; ++index) writer->write_record(unclosed_writer::sample(index));
}

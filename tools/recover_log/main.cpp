// tarnwick-recover-log: saves the whole records of a state sample log that
// was never closed (its host crashed) or is damaged, as a complete log.
// Everything it says goes to standard error; standard output is never
// written.
//
//   tarnwick-recover-log INPUT OUTPUT
//
// On success, one line:
//   tarnwick-recover-log: wrote N samples to OUTPUT from a complete|an
//   incomplete log, dropping D content bytes after the last whole record
// Failures print "PROGRAM: message" and exit with status 1; the messages are
// recover_state_sample_log's (network/state_samples.h):
//   "output is the input file: " + OUTPUT, before anything is touched;
//   "could not open file: " / "could not read file: " + INPUT;
//   "could not allocate zstd sample file decompressor";
//   "zstd sample file decompression failed: " + zstd's error name,
//   "truncated zstd sample file", "bad state sample file magic": the input is
//   not a state sample log, not even its magic decodes, and OUTPUT is left
//   untouched;
//   "could not open state sample log: " + strerror text, "write state sample
//   log: " + strerror text, "close state sample log: " + strerror text,
//   "zstd sample compression failed: " + zstd's error name: writing OUTPUT
//   failed;
//   the C++ library's text when memory runs out.
// Usage errors print the usage text and exit with status 1; -h and --help
// print it and exit with status 0.

#include <getopt.h>

#include <iostream>
#include <string>

#include "network/state_samples.h"
#include "tools/common/tool_main.h"

namespace {

constexpr char TOOL_NAME[] = "tarnwick-recover-log";

void usage(const char* program) {
  std::cerr << "Usage: " << program << " INPUT OUTPUT\n";
}

int run(const std::string& input, const std::string& output) {
  const Network::StateSampleRecovery recovery =
      Network::recover_state_sample_log(input, output);
  std::cerr << TOOL_NAME << ": wrote " << recovery.samples << " samples to "
            << output << " from "
            << (recovery.complete ? "a complete" : "an incomplete")
            << " log, dropping " << recovery.dropped_bytes
            << " content bytes after the last whole record\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = ToolSupport::program_name(argc, argv, TOOL_NAME);
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  return ToolSupport::run_reporting_errors(program, [&] {
    int letter;
    while ((letter = getopt_long(argc, argv, "h", long_options, nullptr)) !=
           -1) {
      usage(program);
      return letter == 'h' ? 0 : 1;
    }
    if (argc - optind != 2 || argv[optind][0] == '\0' ||
        argv[optind + 1][0] == '\0') {
      usage(program);
      return 1;
    }
    return run(argv[optind], argv[optind + 1]);
  });
}

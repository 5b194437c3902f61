// tarnwick-recover-log: saves the whole records of a state sample log that
// was never closed (its host crashed) or is damaged, as a complete log.
// Everything it says goes to standard error; standard output is never
// written. What it prints and its messages: man/tarnwick-recover-log.1, and
// recover_state_sample_log in network/state_sample_log.h.

#include <getopt.h>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "network/state_samples.h"
#include "tools/common/output_file.h"
#include "tools/common/tool_main.h"

namespace {

constexpr char TOOL_NAME[] = "tarnwick-recover-log";

void usage(const char* program) {
  std::cerr << "Usage: " << program << " INPUT OUTPUT\n"
            << "Saves the whole records of the state sample log INPUT (one "
               "never closed, or\n"
            << "damaged) in OUTPUT, as a complete log. INPUT is only read.\n"
            << "  -h, --help  print this help and exit (off by default)\n"
            << "See the manual page tarnwick-recover-log(1).\n";
}

int run(const char* program, const std::string& input,
        const std::string& output) {
  ToolSupport::refuse_outputs_over_inputs({output}, {input});
  // Opened only once the log has decoded, so that no log, or none at all,
  // leaves OUTPUT unopened.
  std::optional<ToolSupport::OutputFile> out;
  bool writing = false;
  const auto open = [&] {
    if (out) return;
    writing = true;
    out.emplace(output, "state sample log", ".recovering-");
    ToolSupport::warn_of_leftovers(program, *out);
  };
  Network::StateSampleRecovery recovery;
  try {
    recovery =
        Network::recover_state_sample_log(input, [&](std::string_view bytes) {
          open();
          out->write(bytes);
        });
  } catch (const std::runtime_error& error) {
    // The output's failures name it already.
    if (writing) throw;
    throw ToolSupport::error_naming(input, error.what());
  }
  open();
  out->commit();
  std::cerr << TOOL_NAME << ": wrote " << recovery.samples << " samples to "
            << output << " from "
            << (recovery.complete  ? "a complete"
                : recovery.damaged ? "a damaged"
                                   : "an incomplete")
            << " log, dropping " << recovery.dropped_bytes
            << " content bytes after the last whole record";
  if (recovery.damaged) {
    std::cerr << "; reading stopped at input offset " << recovery.stopped_at
              << ", leaving " << recovery.unused_bytes << " input bytes unused";
  }
  std::cerr << "\n";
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
    return run(program, argv[optind], argv[optind + 1]);
  });
}

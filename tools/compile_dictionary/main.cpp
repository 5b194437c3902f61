// tarnwick-compile-dictionary: trains a zstd dictionary from the samples of a
// state sample log and writes it as a packed dictionary file. Everything it
// says goes to standard error; standard output is never written.

#include <getopt.h>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "network/state_samples.h"
#include "tools/common/output_file.h"
#include "tools/common/size_option.h"
#include "tools/common/tool_main.h"

namespace {

constexpr char TOOL_NAME[] = "tarnwick-compile-dictionary";

using ToolSupport::parse_size_option;
using ToolSupport::write_output_file;

void usage(const char* program) {
  std::cerr << "Usage: " << program
            << " --input=PATH --output=PATH [--dict-size=BYTES] "
               "[--max-samples=N]\n"
            << "       " << program << " [options] INPUT OUTPUT\n";
}

struct Settings {
  std::string input;
  std::string output;
  std::uint64_t dict_size = 65536;
  std::uint64_t max_samples = 0;
};

int run(const Settings& settings) {
  // Checked before the log is read: writing the dictionary would replace the
  // samples it came from.
  ToolSupport::refuse_outputs_over_inputs({settings.output}, {settings.input});
  // One copy of the samples, laid out as the trainer reads them.
  const Network::StateSampleBuffer samples =
      Network::read_state_sample_buffer(settings.input, settings.max_samples);
  const std::string dictionary =
      Network::train_state_dictionary(samples, settings.dict_size);
  const std::string packed =
      Network::compress_state_dictionary_file(dictionary);
  // Opened only now, so that a failure above leaves the output untouched.
  write_output_file(settings.output, packed);
  std::cerr << TOOL_NAME << ": wrote " << packed.size()
            << " compressed bytes to " << settings.output << " from "
            << dictionary.size() << " raw dictionary bytes and "
            << samples.size() << " samples, id "
            << Network::state_dictionary_id(dictionary) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = ToolSupport::program_name(argc, argv, TOOL_NAME);
  static const option long_options[] = {
      {"input", required_argument, nullptr, 'i'},
      {"output", required_argument, nullptr, 'o'},
      {"dict-size", required_argument, nullptr, 's'},
      {"max-samples", required_argument, nullptr, 'm'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };

  return ToolSupport::run_reporting_errors(program, [&] {
    Settings settings;
    int letter;
    while ((letter = getopt_long(argc, argv, "i:o:s:m:h", long_options,
                                 nullptr)) != -1) {
      switch (letter) {
        case 'i':
          settings.input = optarg;
          break;
        case 'o':
          settings.output = optarg;
          break;
        case 's':
          settings.dict_size = parse_size_option("--dict-size", optarg);
          break;
        case 'm':
          settings.max_samples = parse_size_option("--max-samples", optarg);
          break;
        case 'h':
          usage(program);
          return 0;
        default:
          usage(program);
          return 1;
      }
    }

    // A path given by option is never overridden by a positional argument.
    if (settings.input.empty() && optind < argc) {
      settings.input = argv[optind++];
    }
    if (settings.output.empty() && optind < argc) {
      settings.output = argv[optind++];
    }
    if (optind != argc || settings.input.empty() || settings.output.empty()) {
      usage(program);
      return 1;
    }
    return run(settings);
  });
}

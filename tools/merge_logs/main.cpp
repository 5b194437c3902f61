// tarnwick-merge-logs: merges state sample logs into one complete log, with
// every sample or a uniform sample of them. Its options, messages and
// summary line are those of man/tarnwick-merge-logs.1 and
// tools/merge_logs/log_merge.h.

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tools/common/available_cpus.h"
#include "tools/common/jobs_option.h"
#include "tools/common/size_option.h"
#include "tools/common/tool_main.h"
#include "tools/merge_logs/log_merge.h"

namespace {

// The closing summary begins with this constant, while the usage text and settings.program take
// what program_name returns, so the two can differ in one run.
constexpr char TOOL_NAME[] = "tarnwick-merge-logs";

// Writes to stderr for --help as well as for a bad command line; the caller picks the exit status,
// 0 or 1.
void usage(const char* program) {
  std::cerr
      << "Usage: " << program
      << " --output=OUT [--max-samples=N | --fraction=P] [--seed=S] "
         "[--jobs=J] LOG...\n"
         "  -o, --output=OUT     the merged log, written whole or not at all\n"
         "      --max-samples=N  keep min(N, all) samples, a uniform subset "
         "(default: keep all)\n"
         "      --fraction=P     keep each sample with probability P, "
         "0 < P <= 1 (default: keep all)\n"
         "      --seed=S         picks every random choice (default 0)\n"
         "      --jobs=J         logs decoded at once (default: the CPUs this "
         "process may run on)\n"
         "  -h, --help           this text\n"
         "See the man page tarnwick-merge-logs(1).\n";
}

// Returns the value of --fraction; throws "bad --fraction: " + text for
// anything but a plain decimal number, digits with at most one decimal point
// anywhere among them, above 0 and at most 1. No sign, blank, exponent,
// hexadecimal form, infinity or NaN: the text read as it is written, so that
// "at most 1" holds of the text itself, not of its rounding.
double parse_fraction(const char* text) {
  const std::string value(text);
  const std::size_t point = value.find('.');
  const std::string whole = value.substr(0, point);
  // With no point, `point` is npos and npos + 1 wraps to 0, so an unguarded substr would return
  // the whole text again as the decimals.
  const std::string part =
      point == std::string::npos ? std::string() : value.substr(point + 1);
  // An empty piece passes, which lets ".5" and "1." through; `plain` therefore also asks that one
  // side be non-empty, refusing "" and ".". A second point stays in `part` and fails here: "0.5.1"
  // leaves "5.1".
  const auto digits = [](const std::string& piece) {
    return piece.find_first_not_of("0123456789") == std::string::npos;
  };
  const bool plain =
      digits(whole) && digits(part) && (!whole.empty() || !part.empty());
  // Leading zeros are skipped before the units are compared, so "001.0" leaves "1" and is
  // accepted, while "10" is not.
  const std::size_t units = whole.find_first_not_of('0');
  const bool zero_units = units == std::string::npos;
  const bool one_unit = !zero_units && whole.substr(units) == "1";
  const bool some_digit = value.find_first_of("123456789") != std::string::npos;
  // Judged on the digits because strtod would round 1.00000000000000000000001 to exactly 1; the
  // nonzero digit in `part` refuses it.
  const bool at_most_one =
      zero_units ||
      (one_unit && part.find_first_not_of('0') == std::string::npos);
  // strtod sets errno on a range error but does not clear it on success, so a stale value would
  // refuse good input. A positive number too small for a double is refused through this check.
  errno = 0;
  const double fraction = plain ? std::strtod(text, nullptr) : 0;
  if (!plain || !some_digit || !at_most_one || errno != 0 || !(fraction > 0)) {
    throw std::runtime_error("bad --fraction: " + value);
  }
  return fraction;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = ToolSupport::program_name(argc, argv, TOOL_NAME);
  static const option long_options[] = {
      {"output", required_argument, nullptr, 'o'},
      {"max-samples", required_argument, nullptr, 'm'},
      {"fraction", required_argument, nullptr, 'f'},
      {"seed", required_argument, nullptr, 's'},
      {"jobs", required_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  return ToolSupport::run_reporting_errors(program, [&] {
    LogMerge::Settings settings;
    settings.program = program;
    settings.jobs = ToolSupport::available_cpus();
    // The values cannot show whether an option was given: --fraction=1 equals the default. These
    // flags decide both the conflict check and the sampling mode.
    bool max_given = false;
    bool fraction_given = false;
    int letter;
    // The long-only options return letters missing from "o:h", so -m or -j is an unknown option
    // and ends in the default case. A repeated option overwrites the earlier value.
    while ((letter = getopt_long(argc, argv, "o:h", long_options, nullptr)) !=
           -1) {
      switch (letter) {
        case 'o':
          settings.output = optarg;
          break;
        case 'm':
          settings.max_samples =
              ToolSupport::parse_number_option("--max-samples", optarg);
          max_given = true;
          break;
        case 'f':
          settings.fraction = parse_fraction(optarg);
          fraction_given = true;
          break;
        case 's':
          settings.seed = ToolSupport::parse_number_option("--seed", optarg);
          break;
        case 'j':
          settings.jobs = ToolSupport::parse_jobs_option(optarg);
          break;
        case 'h':
          usage(program);
          return 0;
        default:
          usage(program);
          return 1;
      }
    }
    // The order is kept because a log's position feeds sample_priority: with the same seed,
    // reordering the logs can change which samples are kept.
    for (int i = optind; i < argc; ++i) settings.logs.emplace_back(argv[i]);
    // Catches a missing --output as well as an explicit empty one.
    bool empty_path = settings.output.empty();
    for (const std::string& log : settings.logs) empty_path |= log.empty();
    if (empty_path || settings.logs.empty() || (max_given && fraction_given)) {
      usage(program);
      return 1;
    }
    // At most one of these applies, since both together were refused above; with neither, sampling
    // stays ALL.
    if (max_given) settings.sampling = LogMerge::Sampling::MAX_SAMPLES;
    if (fraction_given) settings.sampling = LogMerge::Sampling::FRACTION;
    // Returns only after the output is committed, so the summary is never printed for a failed
    // merge.
    const LogMerge::Summary summary = LogMerge::merge_logs(settings);
    std::cerr << TOOL_NAME << ": wrote " << summary.kept << " samples to "
              << settings.output << " from " << summary.total << " samples in "
              << settings.logs.size()
              << (settings.logs.size() == 1 ? " log\n" : " logs\n");
    return 0;
  });
}

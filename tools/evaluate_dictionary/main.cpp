// tarnwick-evaluate-dictionary: what a dictionary buys on packets it was not
// trained on, which capacity to ship, and what delta packets against an
// earlier state, or a stream over a late and lossy link, would send instead.
// The report goes to standard output and nothing else does; progress (on a
// terminal), warnings, the usage text and errors go to standard error.

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "network/state_packets.h"
#include "network/state_samples.h"
#include "tools/common/available_cpus.h"
#include "tools/common/jobs_option.h"
#include "tools/common/output_file.h"
#include "tools/common/size_option.h"
#include "tools/common/tool_main.h"
#include "tools/evaluate_dictionary/evaluation.h"
#include "tools/evaluate_dictionary/report.h"

namespace {

// Turns a sample log and some dictionaries into one report. main parses the options into a
// Settings and rejects bad combinations; run reads the log once, picks the window of samples to
// evaluate, gets its dictionaries from files or by training on samples before that window, and
// measures the ways of sending the window. Two pairs of sequences must stay in step: digested with
// the dictionary rows, and the measured methods with the report rows after the raw one. Errors
// travel as exceptions out of run, whose Progress object clears the terminal line on the way.
constexpr char TOOL_NAME[] = "tarnwick-evaluate-dictionary";

using EvaluateDictionary::Report;
using EvaluateDictionary::Row;
using EvaluateDictionary::Training;
using ToolSupport::parse_number_option;
using ToolSupport::reading;

void usage(const char* program) {
  std::cerr << "Usage: " << program
            << " [--skip=N] [--max-samples=N] [--level=N] [--jobs=N]"
               " [--delta[=LAG]] [--link=TICKS[,LOSS]] [--seed=N] [--json]"
               " LOG DICTIONARY...\n"
            << "       " << program
            << " [options] --train=SIZE[,SIZE...] [--train-samples=N]"
               " [--tune] [--output-dir=DIR] LOG\n";
}

// The usage, then every option with its default.
void help(const char* program) {
  usage(program);
  std::cerr
      << "\n"
         "Measures what each DICTIONARY file (packed or raw) saves on state\n"
         "packets of the samples of LOG; with --train, trains one dictionary\n"
         "per SIZE on the first samples of LOG and measures it on the rest.\n"
         "\n"
         "Options:\n"
         "  --skip=N          leave out the first N samples (with --train,\n"
         "                    the first N after the training ones); default 0\n"
         "  --max-samples=N   evaluate at most N samples; default 0, all\n"
         "  --level=N         zstd compression level; default 3\n"
         "  --jobs=N          trainings and evaluations at once, 1 to 4096;\n"
         "                    default one per CPU this process may run on\n"
         "  --delta[=LAG]     add a row of delta packets, each state against\n"
         "                    the one LAG samples before it; LAG default 1,\n"
         "                    and no such row without the option\n"
         "  --link=TICKS[,LOSS]\n"
         "                    add a row of stream packets over a link whose\n"
         "                    acknowledgements arrive TICKS samples late and\n"
         "                    which loses LOSS% of packets and of\n"
         "                    acknowledgements; LOSS default 0, and no such\n"
         "                    row without the option\n"
         "  --json            the report as JSON; default a text table\n"
         "  --train=SIZE[,SIZE...]\n"
         "                    train one dictionary of at most SIZE bytes for\n"
         "                    each SIZE; default none: the first form\n"
         "  --train-samples=N with --train, train on the first N samples;\n"
         "                    default 3/4 of the log's samples\n"
         "  --tune            with --train, add a tuned dictionary for each\n"
         "                    SIZE, searched on the training samples; slower\n"
         "                    than a training; default none\n"
         "  --seed=N          where the tuned search's shuffle and the\n"
         "                    link's losses start; default 0\n"
         "  --output-dir=DIR  with --train, write DIR/SIZE.dict for each\n"
         "                    SIZE, and DIR/SIZE-tuned.dict with --tune;\n"
         "                    default none written\n"
         "  -h, --help        print this help and exit\n"
         "\n"
         "The man page tarnwick-evaluate-dictionary(1) says more, and\n"
         "evaluation_report.md defines every figure of the report.\n";
}

struct Settings {
  std::string log;
  std::vector<std::string> dictionaries;  // the first form
  std::vector<std::uint64_t> capacities;  // the second form
  std::uint64_t skip = 0;
  std::uint64_t max_samples = 0;  // 0: no limit
  std::optional<std::uint64_t> training_samples;
  std::string output_dir;
  unsigned jobs = 0;        // 0: not given, one per CPU this process may run on
  std::uint64_t delta = 0;  // the lag of the delta row; 0: none
  bool tune = false;        // a tuned row beside each trained one
  std::uint64_t ticks = 0;  // the link row's delay; 0: no link row
  unsigned loss = 0;        // the link row's, in percent
  std::uint64_t seed = 0;   // of the tuned training and the link's losses
  int level = 3;
  bool json = false;
};

// Stops at UINT64_MAX instead of wrapping, so a huge --skip cannot turn into a small index. The
// test subtracts because a + b itself could already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

int parse_level(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // No digits leave end at text, and trailing characters as in 3x leave it short of the
  // terminator. The int bounds matter where long is wider: 4294967299 would otherwise be cut down
  // to 3 by the cast.
  if (errno != 0 || end == text || *end != '\0' || value < INT_MIN ||
      value > INT_MAX) {
    throw std::runtime_error(std::string("bad --level: ") + text);
  }
  return static_cast<int>(value);
}

// No dictionary larger than zstd's largest window can be reached whole.
std::uint64_t largest_capacity() {
  return std::uint64_t{1} << ZSTD_cParam_getBounds(ZSTD_c_windowLog).upperBound;
}

// SIZE[,SIZE...], each as the other number options take it and at most
// largest_capacity(), none twice.
std::vector<std::uint64_t> parse_capacities(const char* text) {
  const std::string list(text);
  const std::string error = "bad --train: " + list;
  std::vector<std::uint64_t> capacities;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string piece = list.substr(start, comma - start);
    std::uint64_t capacity = 0;
    try {
      capacity =
          parse_number_option("--train", piece.c_str(), largest_capacity());
    } catch (const std::runtime_error&) {
      throw std::runtime_error(error);
    }
    for (const std::uint64_t seen : capacities) {
      if (seen == capacity) throw std::runtime_error(error);
    }
    capacities.push_back(capacity);
    if (comma == std::string::npos) return capacities;
    start = comma + 1;
  }
}

// LAG >= 1; no value is 1.
std::uint64_t parse_lag(const char* text) {
  if (text == nullptr) return 1;
  const std::uint64_t lag = parse_number_option("--delta", text);
  if (lag == 0) throw std::runtime_error(std::string("bad --delta: ") + text);
  return lag;
}

// TICKS[,LOSS]: TICKS 1 .. MAX_LINK_TICKS, LOSS 0 .. MAX_LINK_LOSS, default 0.
void parse_link(const char* text, Settings& settings) {
  const std::string value(text);
  const std::size_t comma = value.find(',');
  try {
    settings.ticks =
        parse_number_option("--link", value.substr(0, comma).c_str(),
                            EvaluateDictionary::MAX_LINK_TICKS);
    settings.loss = comma == std::string::npos
                        ? 0
                        : static_cast<unsigned>(parse_number_option(
                              "--link", value.substr(comma + 1).c_str(),
                              EvaluateDictionary::MAX_LINK_LOSS));
  } catch (const std::runtime_error&) {
    settings.ticks = 0;
  }
  if (settings.ticks == 0) {
    throw std::runtime_error("bad --link: " + value);
  }
}

// Checked before anything is read or trained, so that no training is thrown
// away for want of somewhere to write it.
void check_output_dir(const std::string& dir) {
  struct stat info {};
  int error = 0;
  // Creating a file in a directory takes both write and search permission, hence W_OK | X_OK.
  // access is called only once stat has found a directory, so errno belongs to whichever call
  // failed.
  if (::stat(dir.c_str(), &info) != 0 ||
      (S_ISDIR(info.st_mode) && ::access(dir.c_str(), W_OK | X_OK) != 0)) {
    error = errno;
  } else if (!S_ISDIR(info.st_mode)) {
    error = ENOTDIR;
  }
  if (error != 0) {
    throw std::runtime_error("bad --output-dir: " + dir + ": " +
                             std::strerror(error));
  }
}

// One line on standard error, rewritten in place, and only on a terminal:
// a log or a script reading standard error sees none of it.
class TerminalProgress : public EvaluateDictionary::Progress {
 public:
  TerminalProgress() : on_(::isatty(STDERR_FILENO) == 1) {}
  ~TerminalProgress() override { clear(); }
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  void show(const std::string& text) override {
    if (!on_) return;
    std::cerr << "\r" << TOOL_NAME << ": " << text << "\033[K" << std::flush;
    shown_ = true;
  }
  void clear() {
    if (shown_) std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
  }

 private:
  bool shown_ = false;
  bool on_;
};

std::string dictionary_path(const std::string& dir, const std::string& name) {
  return dir.back() == '/' ? dir + name + ".dict" : dir + "/" + name + ".dict";
}

// The files that the second form will write: DIR/SIZE.dict for each SIZE,
// and DIR/SIZE-tuned.dict beside it with --tune; none without --output-dir.
std::vector<std::string> output_files(const Settings& settings) {
  std::vector<std::string> files;
  if (settings.output_dir.empty()) return files;
  for (const std::uint64_t capacity : settings.capacities) {
    files.push_back(
        dictionary_path(settings.output_dir, std::to_string(capacity)));
    if (settings.tune) {
      files.push_back(dictionary_path(settings.output_dir,
                                      std::to_string(capacity) + "-tuned"));
    }
  }
  return files;
}

// Writes one dictionary file as every tool writes its output
// (tools/common/output_file.h).
void write_dictionary_file(const char* program, const std::string& path,
                           const std::string& packed) {
  ToolSupport::OutputFile out(path, "dictionary file", ".writing-");
  ToolSupport::warn_of_leftovers(program, out);
  out.write(packed);
  out.commit();
}

// The second form's rows: each capacity's trained dictionary, and with --tune
// its tuned one beside it, each written to the output directory if asked
// once every training succeeded.
std::vector<Row> trained_rows(const char* program, const Settings& settings,
                              Network::StateSampleView training, unsigned jobs,
                              TerminalProgress& progress) {
  const std::vector<Training> trainings =
      EvaluateDictionary::train_dictionaries(training, settings.capacities,
                                             jobs, progress);
  std::vector<Training> tuned;
  if (settings.tune) {
    tuned = EvaluateDictionary::tune_dictionaries(
        training, trainings, settings.level, settings.seed, jobs, progress);
  }
  std::vector<Row> rows;
  const auto add = [&](const Training& made, bool is_tuned) {
    rows.push_back(
        EvaluateDictionary::trained_row(made, is_tuned, settings.level));
    if (settings.output_dir.empty()) return;
    rows.back().file =
        dictionary_path(settings.output_dir, std::to_string(made.capacity) +
                                                 (is_tuned ? "-tuned" : ""));
    write_dictionary_file(
        program, rows.back().file,
        Network::compress_state_dictionary_file(made.dictionary));
  };
  for (std::size_t i = 0; i < trainings.size(); ++i) {
    add(trainings[i], false);
    if (settings.tune) add(tuned[i], true);
  }
  return rows;
}

// The first form's rows: each DICTIONARY file, loaded packed or raw. Any
// bytes make a raw dictionary, so a log or a packet given by mistake loads
// as well as a dictionary would: such a file is warned of.
std::vector<Row> file_rows(const char* program, const Settings& settings,
                           TerminalProgress& progress) {
  std::vector<Row> rows;
  for (const std::string& path : settings.dictionaries) {
    rows.push_back(reading(path, [&] {
      return EvaluateDictionary::file_row(
          path, Network::read_state_dictionary_file(path), settings.level);
    }));
    if (rows.back().raw_content) {
      progress.clear();
      std::cerr << program << ": warning: " << path
                << ": not in zstd's dictionary format, used as raw content\n";
    }
  }
  return rows;
}

int run(const char* program, const Settings& settings) {
  // The library checks it again, too late: before any reading or training.
  Network::check_compression_level(settings.level);
  if (!settings.output_dir.empty()) check_output_dir(settings.output_dir);
  // Before anything is read or trained: a dictionary written over the log
  // would destroy the samples it came from.
  ToolSupport::refuse_outputs_over_inputs(output_files(settings),
                                          {settings.log});
  const bool trained = !settings.capacities.empty();
  const unsigned jobs =
      settings.jobs != 0 ? settings.jobs : ToolSupport::available_cpus();

  TerminalProgress progress;
  progress.show("reading " + settings.log);
  // Read once; without a training count to stop at, the whole log is needed
  // to know it.
  std::uint64_t read_limit = 0;
  if (settings.max_samples != 0 && (!trained || settings.training_samples)) {
    read_limit = saturating_add(
        saturating_add(settings.training_samples.value_or(0), settings.skip),
        settings.max_samples);
    if (read_limit == UINT64_MAX) read_limit = 0;
  }
  const Network::StateSampleBuffer buffer = reading(settings.log, [&] {
    return Network::read_state_sample_buffer(settings.log, read_limit);
  });
  const Network::StateSampleView all = buffer.view();

  Report report;
  report.log = settings.log;
  report.level = settings.level;
  report.trained = trained;
  std::uint64_t training_count = 0;
  if (trained) {
    training_count = settings.training_samples.value_or(all.size() / 4 * 3 +
                                                        all.size() % 4 * 3 / 4);
    training_count = std::min<std::uint64_t>(training_count, all.size());
    report.training_samples = training_count;
  }
  report.first_sample = saturating_add(training_count, settings.skip);
  if (report.first_sample >= all.size()) {
    throw std::runtime_error("no samples to evaluate");
  }
  std::size_t count =
      all.size() - static_cast<std::size_t>(report.first_sample);
  if (settings.max_samples != 0 && settings.max_samples < count) {
    count = static_cast<std::size_t>(settings.max_samples);
  }

  // The plan: raw, no dictionary, the dictionaries, then the delta row and
  // the link row.
  std::vector<Row> dictionaries =
      trained
          ? trained_rows(program, settings,
                         all.first(static_cast<std::size_t>(training_count)),
                         jobs, progress)
          : file_rows(program, settings, progress);
  report.rows.push_back(EvaluateDictionary::raw_row());
  report.rows.push_back(EvaluateDictionary::no_dictionary_row(settings.level));
  for (Row& row : dictionaries) report.rows.push_back(std::move(row));
  if (settings.delta != 0) {
    report.rows.push_back(EvaluateDictionary::delta_row(settings.delta));
  }
  if (settings.ticks != 0) {
    report.rows.push_back(EvaluateDictionary::link_row(
        settings.ticks, settings.loss, settings.seed));
  }

  EvaluateDictionary::measure(report, all, count, jobs, progress);
  progress.clear();

  if (settings.json) {
    EvaluateDictionary::write_json(std::cout, report);
  } else {
    EvaluateDictionary::write_text(std::cout, report);
  }
  std::cout.flush();
  if (!std::cout) {
    throw std::runtime_error("could not write the report to standard output");
  }
  return 0;
}

enum Option {
  SKIP = 256,
  MAX_SAMPLES,
  TRAIN,
  TRAIN_SAMPLES,
  OUTPUT_DIR,
  JOBS,
  LEVEL,
  DELTA,
  LINK,
  TUNE,
  SEED,
  JSON,
};

}  // namespace

int main(int argc, char** argv) {
  const char* program = ToolSupport::program_name(argc, argv, TOOL_NAME);
  static const option long_options[] = {
      {"skip", required_argument, nullptr, SKIP},
      {"max-samples", required_argument, nullptr, MAX_SAMPLES},
      {"train", required_argument, nullptr, TRAIN},
      {"train-samples", required_argument, nullptr, TRAIN_SAMPLES},
      {"output-dir", required_argument, nullptr, OUTPUT_DIR},
      {"jobs", required_argument, nullptr, JOBS},
      {"level", required_argument, nullptr, LEVEL},
      {"delta", optional_argument, nullptr, DELTA},
      {"link", required_argument, nullptr, LINK},
      {"tune", no_argument, nullptr, TUNE},
      {"seed", required_argument, nullptr, SEED},
      {"json", no_argument, nullptr, JSON},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };

  return ToolSupport::run_reporting_errors(program, [&] {
    Settings settings;
    bool second_form_only = false;  // an option that needs --train
    int letter;
    while ((letter = getopt_long(argc, argv, "h", long_options, nullptr)) !=
           -1) {
      switch (letter) {
        case SKIP:
          settings.skip = parse_number_option("--skip", optarg);
          break;
        case MAX_SAMPLES:
          settings.max_samples = parse_number_option("--max-samples", optarg);
          break;
        case TRAIN:
          settings.capacities = parse_capacities(optarg);
          break;
        case TRAIN_SAMPLES:
          settings.training_samples =
              parse_number_option("--train-samples", optarg);
          second_form_only = true;
          break;
        case OUTPUT_DIR:
          // Not "no option": a directory that a script failed to name.
          if (*optarg == '\0') throw std::runtime_error("bad --output-dir: ");
          settings.output_dir = optarg;
          second_form_only = true;
          break;
        case JOBS:
          settings.jobs = ToolSupport::parse_jobs_option(optarg);
          break;
        case LEVEL:
          settings.level = parse_level(optarg);
          break;
        case DELTA:
          settings.delta = parse_lag(optarg);
          break;
        case LINK:
          parse_link(optarg, settings);
          break;
        case TUNE:
          settings.tune = true;
          second_form_only = true;
          break;
        case SEED:
          settings.seed = parse_number_option("--seed", optarg);
          break;
        case JSON:
          settings.json = true;
          break;
        case 'h':
          help(program);
          return 0;
        default:
          usage(program);
          return 1;
      }
    }

    const bool trained = !settings.capacities.empty();
    const int positional = argc - optind;
    if (positional < 1 || (trained ? positional != 1 : positional < 2) ||
        (second_form_only && !trained) || argv[optind][0] == '\0') {
      usage(program);
      return 1;
    }
    settings.log = argv[optind++];
    while (optind < argc) settings.dictionaries.emplace_back(argv[optind++]);
    return run(program, settings);
  });
}

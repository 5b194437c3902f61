// tarnwick-evaluate-dictionary: what a dictionary buys on packets it was not
// trained on, and which capacity to ship. The report goes to standard output
// and nothing else does; progress (on a terminal), the usage text and errors
// go to standard error.

#include <getopt.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "network/state_packets.h"
#include "network/state_samples.h"
#include "tools/common/output_file.h"
#include "tools/common/size_option.h"
#include "tools/common/tool_main.h"
#include "tools/evaluate_dictionary/evaluation.h"
#include "tools/evaluate_dictionary/report.h"

namespace {

constexpr char TOOL_NAME[] = "tarnwick-evaluate-dictionary";
// Fewer samples than this are not worth a thread of their own.
constexpr std::size_t MIN_STRETCH = 1000;

using EvaluateDictionary::Report;
using EvaluateDictionary::Row;
using EvaluateDictionary::RowKind;
using ToolSupport::parse_size_option;

void usage(const char* program) {
  std::cerr << "Usage: " << program
            << " [--skip=N] [--max-samples=N] [--level=N] [--jobs=N] [--json]"
               " LOG DICTIONARY...\n"
            << "       " << program
            << " [options] --train=SIZE[,SIZE...] [--train-samples=N]"
               " [--output-dir=DIR] LOG\n";
}

struct Settings {
  std::string log;
  std::vector<std::string> dictionaries;  // the first form
  std::vector<std::uint64_t> capacities;  // the second form
  std::uint64_t skip = 0;
  std::uint64_t max_samples = 0;  // 0: no limit
  std::optional<std::uint64_t> training_samples;
  std::string output_dir;
  unsigned jobs = 0;  // 0: one per core
  int level = 3;
  bool json = false;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

int parse_level(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT_MIN ||
      value > INT_MAX) {
    throw std::runtime_error(std::string("bad --level: ") + text);
  }
  return static_cast<int>(value);
}

// SIZE[,SIZE...], each as the other number options take it, none twice.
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
      capacity = parse_size_option("--train", piece.c_str());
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

// One line on standard error, rewritten in place, and only on a terminal:
// a log or a script reading standard error sees none of it.
class Progress {
 public:
  Progress() : on_(::isatty(STDERR_FILENO) == 1) {}
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void show(const std::string& text) {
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

std::string count_of(std::size_t done, std::size_t count) {
  return std::to_string(done) + "/" + std::to_string(count);
}

std::string dictionary_path(const std::string& dir, std::uint64_t capacity) {
  const std::string name = std::to_string(capacity) + ".dict";
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The second form's dictionaries, trained on `training` at once, each with
// its row; written to the output directory once every training succeeded.
std::vector<Row> train_rows(const Settings& settings,
                            Network::StateSampleView training, unsigned jobs,
                            Progress& progress, std::vector<std::string>& raw) {
  const std::size_t count = settings.capacities.size();
  const auto show = [&](std::size_t done) {
    progress.show("training " + count_of(done, count) + " dictionaries on " +
                  std::to_string(training.size()) + " samples");
  };
  show(0);
  std::vector<EvaluateDictionary::Training> trainings =
      EvaluateDictionary::train_dictionaries(training, settings.capacities,
                                             jobs, show);
  std::vector<Row> rows;
  for (EvaluateDictionary::Training& training_result : trainings) {
    Row row;
    row.name = std::to_string(training_result.capacity);
    row.capacity = training_result.capacity;
    row.training_seconds = training_result.seconds;
    if (!settings.output_dir.empty()) {
      row.file = dictionary_path(settings.output_dir, row.capacity);
      ToolSupport::write_output_file(
          row.file,
          Network::compress_state_dictionary_file(training_result.dictionary));
    }
    raw.push_back(std::move(training_result.dictionary));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The first form's dictionary files, loaded packed or raw, each with its row.
std::vector<Row> file_rows(const Settings& settings,
                           std::vector<std::string>& raw) {
  std::vector<Row> rows;
  for (const std::string& path : settings.dictionaries) {
    raw.push_back(Network::read_state_dictionary_file(path));
    Row row;
    row.name = path;
    row.capacity = raw.back().size();
    rows.push_back(std::move(row));
  }
  return rows;
}

// Measures every row but the first ("raw", which needs no zstd) over the
// evaluated samples.
void measure_rows(
    const Settings& settings, Network::StateSampleView evaluated,
    const std::vector<std::unique_ptr<Network::StatePacketDictionary>>&
        digested,
    unsigned jobs, Progress& progress, Report& report) {
  // Every row but the first is measured in stretches of samples, all at once
  // on `jobs` threads: each stretch's loops time one core.
  const std::size_t measured = report.rows.size() - 1;
  const std::size_t stretches = std::max<std::size_t>(
      1, std::min<std::size_t>((jobs + measured - 1) / measured,
                               evaluated.size() / MIN_STRETCH));
  const std::size_t stretch_size =
      (evaluated.size() + stretches - 1) / stretches;
  std::vector<std::vector<EvaluateDictionary::Stretch>> results(
      measured, std::vector<EvaluateDictionary::Stretch>(stretches));
  const std::string what =
      "evaluating " + std::to_string(evaluated.size()) + " samples: ";
  progress.show(what + "0%");
  EvaluateDictionary::run_parallel(
      measured * stretches, jobs,
      [&](std::size_t task) {
        const std::size_t row = task / stretches;
        const std::size_t start = task % stretches * stretch_size;
        const Network::StateSampleView samples =
            evaluated.subview(start).first(stretch_size);
        const std::uint64_t first_index = report.first_sample + start;
        results[row][task % stretches] =
            row == 0 ? EvaluateDictionary::measure_without_dictionary(
                           samples, settings.level, first_index)
                     : EvaluateDictionary::measure_packets(
                           samples, *digested[row - 1], first_index,
                           report.rows[row + 1].name);
      },
      [&](std::size_t done) {
        progress.show(
            what + std::to_string(done * 100 / (measured * stretches)) + "%");
      });
  for (std::size_t row = 0; row < measured; ++row) {
    report.rows[row + 1].figures =
        EvaluateDictionary::summarize(evaluated, results[row]);
  }
}

int run(const Settings& settings) {
  // Checked here as well as by the library, so that a bad level fails before
  // any reading or training.
  if (settings.level < ZSTD_minCLevel() || settings.level > ZSTD_maxCLevel()) {
    throw std::runtime_error("compression level out of range: " +
                             std::to_string(settings.level));
  }
  const bool trained = !settings.capacities.empty();
  const unsigned jobs = settings.jobs != 0
                            ? settings.jobs
                            : std::max(1U, std::thread::hardware_concurrency());

  Progress progress;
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
  const Network::StateSampleBuffer buffer =
      Network::read_state_sample_buffer(settings.log, read_limit);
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
  Network::StateSampleView evaluated = all.subview(static_cast<std::size_t>(
      std::min<std::uint64_t>(report.first_sample, all.size())));
  if (settings.max_samples != 0 && settings.max_samples < evaluated.size()) {
    evaluated = evaluated.first(static_cast<std::size_t>(settings.max_samples));
  }
  if (evaluated.empty()) throw std::runtime_error("no samples to evaluate");

  std::vector<std::string> raw;
  std::vector<Row> dictionary_rows =
      trained ? train_rows(settings,
                           all.first(static_cast<std::size_t>(training_count)),
                           jobs, progress, raw)
              : file_rows(settings, raw);
  std::vector<std::unique_ptr<Network::StatePacketDictionary>> digested;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    digested.push_back(std::make_unique<Network::StatePacketDictionary>(
        raw[i], settings.level));
    dictionary_rows[i].id = digested.back()->id();
    dictionary_rows[i].dictionary_bytes = raw[i].size();
  }

  Row raw_row;
  raw_row.kind = RowKind::RAW;
  raw_row.name = "raw";
  raw_row.figures = EvaluateDictionary::measure_raw(evaluated);
  Row no_dictionary;
  no_dictionary.kind = RowKind::NO_DICTIONARY;
  no_dictionary.name = "no dictionary";
  report.rows.push_back(std::move(raw_row));
  report.rows.push_back(std::move(no_dictionary));
  for (Row& row : dictionary_rows) report.rows.push_back(std::move(row));

  measure_rows(settings, evaluated, digested, jobs, progress, report);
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
          settings.skip = parse_size_option("--skip", optarg);
          break;
        case MAX_SAMPLES:
          settings.max_samples = parse_size_option("--max-samples", optarg);
          break;
        case TRAIN:
          settings.capacities = parse_capacities(optarg);
          break;
        case TRAIN_SAMPLES:
          settings.training_samples =
              parse_size_option("--train-samples", optarg);
          second_form_only = true;
          break;
        case OUTPUT_DIR:
          settings.output_dir = optarg;
          second_form_only = true;
          break;
        case JOBS: {
          const std::uint64_t jobs = parse_size_option("--jobs", optarg);
          settings.jobs = static_cast<unsigned>(
              std::min<std::uint64_t>(jobs, std::numeric_limits<int>::max()));
          break;
        }
        case LEVEL:
          settings.level = parse_level(optarg);
          break;
        case JSON:
          settings.json = true;
          break;
        case 'h':
          usage(program);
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
    return run(settings);
  });
}

// tarnwick-merge-logs as its users run it: the merged log read back with the
// independent decoder (every sample, in input order; exactly the count asked
// for, a sub-sequence of the input; the same bytes whatever --jobs), the
// summary line against counts made here, and every failure leaving OUT as it
// was, with a message that names the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/merge_logs_fixture.h"

namespace {

using merge_logs_test::files_in;
using merge_logs_test::MergeLogsTest;
using merge_logs_test::origin;
using merge_logs_test::Samples;
using merge_logs_test::TOOL;
using tarnwick_test::file_exists;
using tarnwick_test::log_content;
using tarnwick_test::read_file;
using tarnwick_test::streamed_zstd_frame;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frame;
using tarnwick_test::zstd_frames;

// Expects the merged samples to be a sub-sequence of the input order (logs
// as given, records in order) of tagged samples, each present in its log.
void expect_input_order(const Samples& merged,
                        const std::vector<std::size_t>& sizes) {
  std::pair<std::size_t, std::size_t> last{0, 0};
  // The first sample may well be record 0 of log 0, which is not greater than the starting value
  // of last, so the strict comparison below has to skip it.
  bool first = true;
  for (const std::string& sample : merged) {
    const auto from = origin(sample);
    // Both parts of the origin are checked against the inputs before last is updated. A failing
    // ASSERT returns from this helper alone; the calling test carries on with its next check.
    ASSERT_LT(from.first, sizes.size()) << sample;
    ASSERT_LT(from.second, sizes[from.first]) << sample;
    // The sample is built again from its tag and compared whole, so a record with a good tag but
    // other bytes changed fails too.
    ASSERT_EQ(sample, merge_logs_test::tagged_sample(from.first, from.second))
        << "not the input's sample";
    if (!first) {
      // Pairs compare by log first and by record second, so (0, 2999) comes before (2, 0). The
      // comparison is strict, which makes a sample merged twice fail as well as one out of place.
      ASSERT_LT(last, from) << sample << " out of order";
    }
    last = from;
    first = false;
  }
}

// Every sample of every log, in order, from logs of every frame kind, empty
// samples and a FIFO among them; queues and batches of the writer overrun.
TEST_F(MergeLogsTest, WithoutSamplingEverySampleInInputOrder) {
  Samples expected;
  const Samples small = {"abc", "", "entity=7", ""};
  const std::string content = log_content(small);
  std::vector<std::string> logs;
  write_file(dir_.file("recorded.log"), zstd_frame(content));
  write_file(dir_.file("streamed.log"), streamed_zstd_frame(content));
  write_file(dir_.file("frames.log"), zstd_frames(content, {7, 12}));
  write_file(dir_.file("magic_only.log"), zstd_frame(tarnwick_test::LOG_MAGIC));
  for (const char* name :
       {"recorded.log", "streamed.log", "frames.log", "magic_only.log"}) {
    logs.push_back(dir_.file(name));
  }
  for (int i = 0; i < 3; ++i)
    expected.insert(expected.end(), small.begin(), small.end());
  Samples large;
  for (std::size_t i = 0; i < 60000; ++i) {
    large.push_back(i % 97 == 0 ? std::string()
                                : merge_logs_test::tagged_sample(9, i, i % 40));
  }
  logs.push_back(write_log("large.log", large));
  expected.insert(expected.end(), large.begin(), large.end());
  logs.push_back(logs[0]);  // a log given twice counts twice
  expected.insert(expected.end(), small.begin(), small.end());
  // Samples larger than the writer stages, between small ones.
  Samples big;
  for (const std::size_t size :
       {10u, 200u << 10, 3u, (1u << 20) + 1, 0u, 130u << 10, 7u}) {
    big.push_back(merge_logs_test::tagged_sample(8, big.size(), size));
  }
  logs.push_back(write_log("big.log", big));
  expected.insert(expected.end(), big.begin(), big.end());

  for (const std::string jobs : {"1", "3", "16"}) {
    SCOPED_TRACE("jobs " + jobs);
    std::vector<std::string> args = {"--jobs=" + jobs, "--output=" + out_};
    args.insert(args.end(), logs.begin(), logs.end());
    const TestProcess::Result result = run_tool(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              summary(expected.size(), out_, expected.size(), logs.size()));
    EXPECT_EQ(read_back(out_), expected);
  }

  // A FIFO, as a pipe from another program would be.
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = read_file(logs[4]);
  std::thread feeder([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    ::close(fd);
  });
  const TestProcess::Result result = run_tool({"-o", out_, logs[0], fifo});
  feeder.join();
  EXPECT_EQ(result.status, 0) << result.err;
  Samples through_fifo = small;
  through_fifo.insert(through_fifo.end(), large.begin(), large.end());
  EXPECT_EQ(read_back(out_), through_fifo);
}

// Exactly min(N, total) samples, in input order, the same bytes whatever
// --jobs, and another choice under another seed.
TEST_F(MergeLogsTest, MaxSamplesKeepsExactlyTheCountInInputOrder) {
  // An empty log lies between others and a log of one record comes last, so sampling has to cross
  // a log that adds nothing and still reach the final record.
  const std::vector<std::size_t> sizes = {3000, 0, 17, 5000, 1};
  const std::vector<std::string> logs = tagged_logs(sizes);
  const std::size_t total = 3000 + 17 + 5000 + 1;
  // The total is 8018. Asking for 8017 must drop exactly one sample, while 8019 and 1000000 both
  // keep the whole 8018.
  const struct {
    std::uint64_t asked;
    std::uint64_t kept;
  } cases[] = {{0, 0},          {1, 1},
               {500, 500},      {total - 1, total - 1},
               {total, total},  {total + 1, total},
               {1000000, total}};
  for (const auto& c : cases) {
    SCOPED_TRACE("max " + std::to_string(c.asked));
    // Reset for each case and empty until the first run is done, so the output of one job becomes
    // the reference for the runs with 2, 5 and 8.
    std::string first_bytes;
    for (const std::string jobs : {"1", "2", "5", "8"}) {
      std::vector<std::string> args = {
          "--max-samples=" + std::to_string(c.asked), "--seed=42",
          "--jobs=" + jobs, "-o", out_};
      args.insert(args.end(), logs.begin(), logs.end());
      const TestProcess::Result result = run_tool(args);
      // OUT still holds the previous run's log if this one fails, so the test stops here rather
      // than check old bytes.
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, summary(c.kept, out_, total, logs.size()));
      const Samples merged = read_back(out_);
      EXPECT_EQ(merged.size(), c.kept);
      // The right count together with strictly rising origins shows that the kept samples are
      // distinct records of the input.
      expect_input_order(merged, sizes);
      const std::string bytes = read_file(out_);
      if (first_bytes.empty()) {
        first_bytes = bytes;
      } else {
        EXPECT_EQ(bytes, first_bytes) << "jobs " << jobs;
      }
    }
  }
  // Another seed, another subset; the same seed again, the same one.
  std::vector<Samples> chosen;
  for (const std::string seed : {"1", "2", "1"}) {
    std::vector<std::string> args = {"--max-samples=100", "--seed=" + seed,
                                     "-o", out_};
    args.insert(args.end(), logs.begin(), logs.end());
    ASSERT_EQ(run_tool(args).status, 0);
    chosen.push_back(read_back(out_));
  }
  // Two seeds picking the same 100 out of 8018 samples by chance is negligible, so equal results
  // would mean that the seed has no effect.
  EXPECT_NE(chosen[0], chosen[1]);
  EXPECT_EQ(chosen[0], chosen[2]);
}

// Each sample on its own: a count within six standard deviations of P * n,
// input order, the same bytes whatever --jobs, and P = 1 keeping all.
TEST_F(MergeLogsTest, FractionKeepsEachSampleOnItsOwn) {
  const std::vector<std::size_t> sizes = {20000, 10, 30000};
  const std::vector<std::string> logs = tagged_logs(sizes);
  const double total = 50010;
  for (const double fraction : {0.02, 0.5, 0.999}) {
    SCOPED_TRACE("fraction " + std::to_string(fraction));
    std::string first_bytes;
    for (const std::string jobs : {"1", "3"}) {
      // std::to_string writes six decimals, so 0.02 is passed as 0.020000, which loses nothing for
      // the three fractions used.
      std::vector<std::string> args = {"--fraction=" + std::to_string(fraction),
                                       "--seed=3", "--jobs=" + jobs, "-o",
                                       out_};
      args.insert(args.end(), logs.begin(), logs.end());
      const TestProcess::Result result = run_tool(args);
      ASSERT_EQ(result.status, 0) << result.err;
      const Samples merged = read_back(out_);
      // The number kept is not known beforehand, so the summary is held against the count read
      // back from OUT.
      EXPECT_EQ(result.err, summary(merged.size(), out_, 50010, 3));
      // The standard deviation of a binomial count. For P = 0.5 it is about 111.8, so the count
      // must lie within 671 of 25005; for P = 0.02 it is about 31.3, which allows 188 either side
      // of 1000.2.
      const double sigma = std::sqrt(total * fraction * (1 - fraction));
      EXPECT_NEAR(static_cast<double>(merged.size()), total * fraction,
                  6 * sigma);
      expect_input_order(merged, sizes);
      if (first_bytes.empty()) {
        first_bytes = read_file(out_);
      } else {
        EXPECT_EQ(read_file(out_), first_bytes);
      }
    }
  }
  // Tested apart from the loop because the spread is zero at P = 1 and the count must be exact. No
  // seed is given, since none may change the result.
  std::vector<std::string> args = {"--fraction=1", "-o", out_};
  args.insert(args.end(), logs.begin(), logs.end());
  ASSERT_EQ(run_tool(args).status, 0);
  EXPECT_EQ(read_back(out_).size(), 50010u);
}

// A merged log of many of zstd's jobs: the same bytes for every --jobs,
// one worker or many, under each sampling, and read back whole by the
// oracle and by the library's reader alike.
TEST_F(MergeLogsTest, ManyJobsOfZstdGiveTheSameBytesWhateverJobs) {
  const std::vector<std::size_t> sizes = {20000, 30000};
  const std::vector<std::string> logs = tagged_logs(sizes, 150);
  Samples all;
  for (std::size_t log = 0; log < sizes.size(); ++log) {
    for (std::size_t i = 0; i < sizes[log]; ++i) {
      all.push_back(merge_logs_test::tagged_sample(log, i, 150));
    }
  }
  for (const char* sampling :
       {"--fraction=1", "--fraction=0.9", "--max-samples=45000"}) {
    SCOPED_TRACE(sampling);
    std::string first_bytes;
    for (const std::string jobs : {"1", "2", "7"}) {
      std::vector<std::string> args = {sampling, "--jobs=" + jobs, "-o", out_};
      args.insert(args.end(), logs.begin(), logs.end());
      ASSERT_EQ(run_tool(args).status, 0);
      const std::string bytes = read_file(out_);
      if (first_bytes.empty()) {
        first_bytes = bytes;
        continue;
      }
      EXPECT_EQ(bytes, first_bytes) << "jobs " << jobs;
    }
    const Samples merged = read_back(out_);
    // A sub-sequence of the input, in its order.
    std::size_t at = 0;
    for (const std::string& sample : merged) {
      while (at < all.size() && all[at] != sample) ++at;
      ASSERT_LT(at, all.size()) << sample << " not in input order";
      ++at;
    }
    Samples through_reader;
    Network::StateSampleReader reader(out_);
    std::string_view sample;
    while (reader.next(sample)) through_reader.emplace_back(sample);
    EXPECT_EQ(through_reader, merged);
    // Several of zstd's jobs of 512 KiB of content, or the test shows
    // nothing about them.
    EXPECT_GT(merged.size() * 150, std::size_t{4} << 20);
    if (std::string(sampling) == "--fraction=1") {
      EXPECT_EQ(merged, all);
    }
  }
}

// The merged log is zstd's own frame of the log's content made on workers
// with jobs of 512 KiB, under each sampling: the fixed job size, not the
// level's default of several MiB, which would raise the peak of a merge and
// give other bytes.
TEST_F(MergeLogsTest, TheFrameIsMadeInJobsOfHalfAMebibyte) {
  const std::vector<std::size_t> sizes = {15000, 25000};
  const std::vector<std::string> logs = tagged_logs(sizes, 150);
  Samples all;
  for (std::size_t log = 0; log < sizes.size(); ++log) {
    for (std::size_t i = 0; i < sizes[log]; ++i) {
      all.push_back(merge_logs_test::tagged_sample(log, i, 150));
    }
  }
  const std::string content = tarnwick_test::log_content(all);
  const std::string expected =
      tarnwick_test::multithreaded_zstd_frame(content, 1 << 19);
  // Content enough for jobs of either size to cut it otherwise.
  ASSERT_NE(expected, tarnwick_test::multithreaded_zstd_frame(content, 0));
  for (const char* sampling : {"--fraction=1", "--max-samples=40000"}) {
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
      SCOPED_TRACE(std::string(sampling) + " " + jobs);
      std::vector<std::string> args = {sampling, jobs, "-o", out_};
      args.insert(args.end(), logs.begin(), logs.end());
      ASSERT_EQ(run_tool(args).status, 0);
      EXPECT_TRUE(read_file(out_) == expected);
    }
  }
}

// Samples of 1 MiB and more, which the readers lend from their own buffers
// (or, for --max-samples, give up to the reservoir) rather than copy, among
// small ones, in several logs read at once: every one arrives whole and in
// input order, at the edge and past it; and a fixed count keeps the same
// records as of logs whose samples are all small, since the choice depends
// on the records' places alone.
TEST_F(MergeLogsTest, LargeSamplesArriveWholeAmongSmallOnes) {
  const std::size_t MIB = std::size_t{1} << 20;
  Samples all;
  std::vector<std::string> logs;
  std::vector<std::string> small_logs;
  for (std::size_t log = 0; log < 3; ++log) {
    Samples samples;
    Samples small;
    for (std::size_t i = 0; i < 40; ++i) {
      const std::size_t sizes[] = {10, MIB - 1, MIB, 3 * MIB + 7, 0, 200};
      samples.push_back(
          merge_logs_test::tagged_sample(log, i, sizes[(i + log) % 6]));
      small.push_back(merge_logs_test::tagged_sample(log, i, 3));
    }
    logs.push_back(write_log("large" + std::to_string(log) + ".log", samples));
    small_logs.push_back(
        write_log("small" + std::to_string(log) + ".log", small));
    all.insert(all.end(), samples.begin(), samples.end());
  }
  const auto origins = [](const Samples& samples) {
    std::vector<std::pair<std::size_t, std::size_t>> places;
    for (const std::string& sample : samples) {
      places.push_back(merge_logs_test::origin(sample));
    }
    return places;
  };
  for (const char* sampling :
       {"--fraction=1", "--max-samples=1000", "--max-samples=25"}) {
    std::string first_bytes;
    for (const char* jobs : {"--jobs=1", "--jobs=3"}) {
      SCOPED_TRACE(std::string(sampling) + " " + jobs);
      std::vector<std::string> args = {sampling, "--seed=4", jobs, "-o", out_};
      args.insert(args.end(), logs.begin(), logs.end());
      ASSERT_EQ(run_tool(args).status, 0);
      const Samples merged = read_back(out_);
      if (std::string(sampling) == "--max-samples=25") {
        ASSERT_EQ(merged.size(), 25u);
        args.erase(args.end() - 3, args.end());
        args.insert(args.end(), small_logs.begin(), small_logs.end());
        ASSERT_EQ(run_tool(args).status, 0);
        EXPECT_EQ(origins(merged), origins(read_back(out_)));
        for (const std::string& sample : merged) {
          const auto place = merge_logs_test::origin(sample);
          EXPECT_TRUE(sample == all[place.first * 40 + place.second]);
        }
      } else {
        EXPECT_TRUE(merged == all);
      }
    }
  }
}

// A log that fails in the middle of the list, an OUT that cannot be written,
// OUT naming an input by a link or another spelling: status 1, the one line
// that names the file, OUT as it was (absent, or its old bytes), the inputs
// as they were and no temporary file left.
TEST_F(MergeLogsTest, FailuresLeaveOutUntouchedAndNameTheFile) {
  const std::vector<std::string> good = tagged_logs({200, 300, 400});
  const std::string good_bytes = read_file(good[1]);
  const std::string cut = dir_.file("cut.log");
  write_file(cut, good_bytes.substr(0, good_bytes.size() - 5));
  const std::string changed = dir_.file("changed.log");
  std::string changed_bytes = zstd_frame(log_content({"abc", "def"}));
  changed_bytes[changed_bytes.size() / 2] ^= 0x5A;
  write_file(changed, changed_bytes);
  const std::string damaged_outcome =
      tarnwick_test::oracle::read_log(changed_bytes).error;
  ASSERT_NE(damaged_outcome, "");
  const std::string missing = dir_.file("missing.log");
  const std::string bad_magic = dir_.file("magic.log");
  write_file(bad_magic, zstd_frame(std::string("MSMP2\0", 6)));

  const std::string link = dir_.file("link.log");
  std::filesystem::create_symlink(good[0], link);
  const std::string hard = dir_.file("hard.log");
  std::filesystem::create_hard_link(good[2], hard);
  const std::string no_dir = dir_.file("no/such/dir/out.log");
  const std::string dot_spelling = dir_.path() + "/./in1.log";

  const struct {
    const char* name;
    std::vector<std::string> logs;
    std::string output;
    std::string message;
  } cases[] = {
      {"a cut log in the middle",
       {good[0], cut, good[2]},
       out_,
       cut + ": truncated zstd sample file"},
      {"a changed byte in the middle",
       {good[0], changed, good[2]},
       out_,
       changed + ": " + damaged_outcome},
      {"a missing log in the middle",
       {good[0], missing, good[2]},
       out_,
       "could not open file: " + missing},
      {"the first of two failing logs",
       {good[0], bad_magic, cut},
       out_,
       bad_magic + ": bad state sample file magic"},
      {"the first failing log, the later one listed first",
       {good[0], missing, bad_magic, good[1]},
       out_,
       "could not open file: " + missing},
      {"OUT in a missing directory",
       {good[0]},
       no_dir,
       no_dir + ": could not open state sample log: No such file or directory"},
      {"OUT an input through a symlink",
       {good[1], good[0]},
       link,
       link + ": is the input " + good[0]},
      {"OUT an input through a hard link",
       {good[0], good[2]},
       hard,
       hard + ": is the input " + good[2]},
      {"OUT an input spelled otherwise",
       {good[1]},
       dot_spelling,
       dot_spelling + ": is the input " + good[1]},
  };
  const std::string old_out = "an older merged log";
  for (const auto& c : cases) {
    for (const bool out_exists : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (out_exists ? ", OUT exists" : ""));
      if (c.output == out_) {
        if (out_exists) {
          write_file(out_, old_out);
        } else {
          std::filesystem::remove(out_);
        }
      }
      const std::set<std::string> before = files_in(dir_.path());
      std::vector<std::string> inputs_before;
      for (const std::string& log : c.logs) {
        inputs_before.push_back(file_exists(log) ? read_file(log) : "");
      }
      for (const char* sampling :
           {"--jobs=1", "--max-samples=10", "--fraction=0.5"}) {
        std::vector<std::string> args = {sampling, "--jobs=3",
                                         "--output=" + c.output};
        args.insert(args.end(), c.logs.begin(), c.logs.end());
        TestProcess::expect_tool_failure(run_tool(args), TOOL, c.message);
      }
      EXPECT_EQ(files_in(dir_.path()), before);
      if (c.output == out_ && out_exists) {
        EXPECT_EQ(read_file(out_), old_out);
      }
      for (std::size_t i = 0; i < c.logs.size(); ++i) {
        if (file_exists(c.logs[i])) {
          EXPECT_EQ(read_file(c.logs[i]), inputs_before[i]);
        }
      }
    }
  }
}

// A directory OUT cannot be written into by a user without permission;
// root may write anywhere.
TEST_F(MergeLogsTest, OutInADirectoryWithoutWritePermission) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes through missing permissions";
  }
  const std::vector<std::string> logs = tagged_logs({10});
  const std::string locked = dir_.file("locked");
  std::filesystem::create_directory(locked);
  const std::string output = locked + "/out.log";
  ::chmod(locked.c_str(), 0500);
  // Mode 0500 still lets the directory be searched but allows no new entry, hence "Permission
  // denied". The helper uses EXPECT, so the permissions are restored even when a check in it
  // fails.
  TestProcess::expect_tool_failure(
      run_tool({"-o", output, logs[0]}), TOOL,
      output + ": could not open state sample log: Permission denied");
  ::chmod(locked.c_str(), 0700);
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

TEST_F(MergeLogsTest, UsageErrorsAndHelp) {
  const std::vector<std::string> logs = tagged_logs({5});
  const std::string usage_line =
      "Usage: " + TOOL +
      " --output=OUT [--max-samples=N | --fraction=P] [--seed=S] [--jobs=J] "
      "LOG...\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } usage_errors[] = {
      {"nothing", {}},
      {"no output", {logs[0]}},
      {"no log", {"-o", out_}},
      {"an empty output", {"--output=", logs[0]}},
      {"an empty log", {"-o", out_, ""}},
      {"both sampling options",
       {"-o", out_, "--max-samples=3", "--fraction=0.5", logs[0]}},
      {"an unknown option", {"-o", out_, "--level=3", logs[0]}},
      {"an option without its value", {logs[0], "-o"}},
  };
  for (const auto& c : usage_errors) {
    SCOPED_TRACE(c.name);
    const TestProcess::Result result = run_tool(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(usage_line), std::string::npos) << result.err;
    EXPECT_FALSE(file_exists(out_));
  }
  const struct {
    std::string option;
    std::string message;
  } bad_values[] = {
      {"--fraction=0", "bad --fraction: 0"},
      {"--fraction=1.5", "bad --fraction: 1.5"},
      {"--fraction=-0.1", "bad --fraction: -0.1"},
      {"--fraction=nan", "bad --fraction: nan"},
      {"--fraction=0.5x", "bad --fraction: 0.5x"},
      // Only plain decimal numbers, as the man page has them.
      {"--fraction=0x0.8p0", "bad --fraction: 0x0.8p0"},
      {"--fraction=1e-3", "bad --fraction: 1e-3"},
      {"--fraction=5e-1", "bad --fraction: 5e-1"},
      {"--fraction=+0.5", "bad --fraction: +0.5"},
      {"--fraction= 0.5", "bad --fraction:  0.5"},
      {"--fraction=0.5 ", "bad --fraction: 0.5 "},
      {"--fraction=inf", "bad --fraction: inf"},
      {"--fraction=", "bad --fraction: "},
      {"--fraction=.", "bad --fraction: ."},
      {"--fraction=0.", "bad --fraction: 0."},
      {"--fraction=0.0.5", "bad --fraction: 0.0.5"},
      {"--fraction=1.0000000000000000001",
       "bad --fraction: 1.0000000000000000001"},
      {"--fraction=10", "bad --fraction: 10"},
      {"--fraction=1e-400", "bad --fraction: 1e-400"},
      {"--max-samples=ten", "bad --max-samples: ten"},
      {"--seed=1.5", "bad --seed: 1.5"},
      {"--jobs=0", "bad --jobs: 0"},
      {"--jobs=4097", "bad --jobs: 4097"},
  };
  for (const auto& c : bad_values) {
    SCOPED_TRACE(c.option);
    TestProcess::expect_tool_failure(run_tool({c.option, "-o", out_, logs[0]}),
                                     TOOL, c.message);
    EXPECT_FALSE(file_exists(out_));
  }
  for (const char* help : {"-h", "--help"}) {
    const TestProcess::Result result = run_tool({help});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.rfind(usage_line, 0), 0u) << result.err;
    for (const char* text :
         {"--output=OUT", "--max-samples=N", "--fraction=P", "--seed=S",
          "(default 0)", "--jobs=J", "tarnwick-merge-logs(1)"}) {
      EXPECT_NE(result.err.find(text), std::string::npos) << text;
    }
  }
}

// Every spelling the man page allows of one fraction keeps the same samples:
// leading zeros, no digit before the point, trailing zeros, and 1 itself
// written out to the last value that holds.
TEST_F(MergeLogsTest, FractionTakesEveryPlainDecimalSpelling) {
  const std::vector<std::string> logs = tagged_logs({2000, 500});
  const struct {
    std::vector<std::string> spellings;
  } cases[] = {
      {{"0.25", ".25", "00.25", "0.250000"}},
      {{"1", "1.", "1.0", "01", "1.0000000000000000000"}},
  };
  for (const auto& c : cases) {
    std::string first_bytes;
    for (const std::string& spelling : c.spellings) {
      SCOPED_TRACE(spelling);
      std::vector<std::string> args = {"--fraction=" + spelling, "--seed=5",
                                       "-o", out_};
      args.insert(args.end(), logs.begin(), logs.end());
      const TestProcess::Result result = run_tool(args);
      ASSERT_EQ(result.status, 0) << result.err;
      if (first_bytes.empty()) {
        first_bytes = read_file(out_);
      } else {
        EXPECT_EQ(read_file(out_), first_bytes);
      }
    }
  }
  // 1 keeps every sample; one log is one log.
  const TestProcess::Result one =
      run_tool({"--fraction=1.0", "-o", out_, logs[1]});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(read_back(out_).size(), 500u);
  EXPECT_EQ(one.err, "tarnwick-merge-logs: wrote 500 samples to " + out_ +
                         " from 500 samples in 1 log\n");
}

}  // namespace

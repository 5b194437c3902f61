// StateSampleWriter::write_record against a bare loop of ZSTD_compressStream2
// with ZSTD_e_flush and fwrite over the same framed records.

#include <zstd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/reporter.h"
#include "examples/game_state_samples.h"
#include "network/state_samples.h"
#include "tests/support/log_oracle.h"

namespace TarnwickBench {
namespace {

using tarnwick_test::append_record;
using tarnwick_test::LOG_MAGIC;

constexpr std::size_t RECORD_SIZES[] = {64, 256, 1024};

// Samples of exactly `size` bytes, each one tick's snapshots (joined when one
// is too short), and enough of them to span more than zstd's window so that
// cycling through them does not compress better than fresh data would.
struct Pool {
  std::vector<std::string> samples;  // for the writer
  std::vector<std::string> framed;   // length prefix and payload, for the loop
};

const Pool& pool(std::size_t size) {
  static std::map<std::size_t, Pool> made;
  Pool& p = made[size];
  if (!p.samples.empty()) return p;
  GameState::SampleStream stream(size);
  const std::size_t count = std::max<std::size_t>(4096, 8 * MiB / size);
  for (std::size_t i = 0; i < count; ++i) {
    std::string sample;
    while (sample.size() < size) sample += stream.next();
    sample.resize(size);
    std::string framed;
    append_record(framed, sample);
    p.samples.push_back(std::move(sample));
    p.framed.push_back(std::move(framed));
  }
  return p;
}

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct CStreamFree {
  void operator()(ZSTD_CStream* stream) const { ZSTD_freeCStream(stream); }
};

// The bare loop: one compressor, one output buffer, one flush per record.
class BareLog {
 public:
  explicit BareLog(const std::string& path)
      : file_(std::fopen(path.c_str(), "wb")),
        stream_(ZSTD_createCStream()),
        out_(ZSTD_CStreamOutSize()) {
    if (!file_ || !stream_) throw std::runtime_error("cannot open " + path);
    write(LOG_MAGIC.data(), LOG_MAGIC.size(), ZSTD_e_flush);
  }
  void write(const void* data, std::size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer input{data, size, 0};
    std::size_t left;
    do {
      ZSTD_outBuffer output{out_.data(), out_.size(), 0};
      left = ZSTD_compressStream2(stream_.get(), &output, &input, mode);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      if (std::fwrite(out_.data(), 1, output.pos, file_.get()) != output.pos) {
        throw std::runtime_error("fwrite failed");
      }
    } while (left != 0);
  }
  void close() {
    write(nullptr, 0, ZSTD_e_end);
    file_.reset();
  }

 private:
  std::unique_ptr<std::FILE, FileClose> file_;
  std::unique_ptr<ZSTD_CStream, CStreamFree> stream_;
  std::vector<char> out_;
};

void report(benchmark::State& state, const std::string& path) {
  const auto records = static_cast<double>(state.iterations());
  state.counters["records_per_s"] =
      benchmark::Counter(records, benchmark::Counter::kIsRate);
  state.counters["disk_bytes_per_record"] =
      static_cast<double>(file_size(path)) / records;
}

// The two must agree byte for byte, or the comparison means nothing.
bool same_output(std::size_t size) {
  static std::map<std::size_t, bool> checked;
  const auto found = checked.find(size);
  if (found != checked.end()) return found->second;
  const Pool& p = pool(size);
  const std::string writer_path = scratch_path("same-writer.log");
  const std::string bare_path = scratch_path("same-bare.log");
  const std::size_t records = std::min<std::size_t>(p.samples.size(), 2000);
  Network::StateSampleWriter writer(writer_path, 0);
  BareLog bare(bare_path);
  for (std::size_t i = 0; i < records; ++i) {
    writer.write_record(p.samples[i]);
    bare.write(p.framed[i].data(), p.framed[i].size(), ZSTD_e_flush);
  }
  writer.close();
  bare.close();
  return checked[size] = read_file(writer_path) == read_file(bare_path);
}

}  // namespace

void register_writer_benchmarks() {
  for (const std::size_t size : RECORD_SIZES) {
    const std::string suffix = "/" + std::to_string(size) + "B";
    const std::string candidate = "WriteRecord" + suffix;
    const std::string baseline = "BareCompressStreamFlush" + suffix;

    benchmark::RegisterBenchmark(
        candidate.c_str(), [size](benchmark::State& state) {
          const Pool& p = pool(size);
          const std::string path = scratch_path("writer-bench.log");
          Network::StateSampleWriter writer(path, 0);
          std::size_t i = 0;
          for (auto _ : state) {
            writer.write_record(p.samples[i]);
            if (++i == p.samples.size()) i = 0;
          }
          writer.close();
          report(state, path);
        });

    benchmark::RegisterBenchmark(
        baseline.c_str(), [size](benchmark::State& state) {
          if (!same_output(size)) {
            state.SkipWithError("the writer's output differs from the loop's");
            return;
          }
          const Pool& p = pool(size);
          const std::string path = scratch_path("bare-bench.log");
          BareLog bare(path);
          std::size_t i = 0;
          for (auto _ : state) {
            bare.write(p.framed[i].data(), p.framed[i].size(), ZSTD_e_flush);
            if (++i == p.framed.size()) i = 0;
          }
          bare.close();
          report(state, path);
        });

    add_pair(candidate, baseline, "time", 1.10);
    // Less exposed to other processes on the machine than the wall time.
    add_pair(candidate, baseline, "cpu_time", 1.10);
  }
}

}  // namespace TarnwickBench

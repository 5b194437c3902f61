// Reading state sample logs in one pass: the records are split while the
// stream decodes, so the whole content is never held.

#include "network/state_sample_log.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/internal/file_input.h"
#include "network/internal/state_sample_buffer_filler.h"
#include "network/internal/state_sample_splitter.h"

namespace Network {
namespace {

// Samples as separate strings.
class SampleListStore : public SampleStore {
 public:
  explicit SampleListStore(std::vector<std::string>& samples)
      : samples_(samples) {}
  void chunk(std::size_t size, InputShare share) {
    reserve_projected(samples_, size, share.used, share.total);
  }
  void whole(const char* payload, std::size_t size) {
    samples_.emplace_back(payload, size);
  }
  void begin(std::uint64_t size) {
    samples_.emplace_back();
    reserve_payload(samples_.back(), size);
  }
  void part(const char* bytes, std::size_t size) {
    samples_.back().append(bytes, size);
  }

 private:
  std::vector<std::string>& samples_;
};

// Samples back to back in one buffer: no chunk holds more payload bytes than
// its own size, so one reservation per chunk covers every copy.
class SampleBufferStore : public SampleStore {
 public:
  explicit SampleBufferStore(StateSampleBuffer& buffer) : filler_(buffer) {}
  void chunk(std::size_t size, InputShare share) {
    filler_.reserve_backed_bytes(size);
    filler_.reserve_sizes(size, share.used, share.total);
  }
  void whole(const char* payload, std::size_t size) {
    filler_.append_reserved(payload, size);
    filler_.end_sample(size);
  }
  void part(const char* bytes, std::size_t size) {
    filler_.append_reserved(bytes, size);
  }
  void end(std::uint64_t size) {
    filler_.end_sample(static_cast<std::size_t>(size));
  }
  void finish() { filler_.shrink_to_fit(); }

 private:
  StateSampleBufferFiller filler_;
};

// Decodes the log at `path` whole into `store`, with the checks and
// messages of read_state_sample_file.
template <typename Store>
void read_log(const std::string& path, Store& store,
              std::uint64_t max_samples) {
  FileBytes file(path);
  LogContentSplitter<Store> splitter(store, max_samples);
  require_whole_stream(
      decode_zstd_stream(file.view(), SAMPLE_FILE_MESSAGES, splitter, &file),
      SAMPLE_FILE_MESSAGES);
  splitter.require_whole_content();
}

}  // namespace

std::vector<std::string> read_state_sample_file(const std::string& path,
                                                std::uint64_t max_samples) {
  std::vector<std::string> samples;
  SampleListStore store(samples);
  read_log(path, store, max_samples);
  return samples;
}

StateSampleBuffer read_state_sample_buffer(const std::string& path,
                                           std::uint64_t max_samples) {
  StateSampleBuffer buffer;
  SampleBufferStore store(buffer);
  read_log(path, store, max_samples);
  store.finish();
  return buffer;
}

}  // namespace Network

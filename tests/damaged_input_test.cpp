// Damaged logs and dictionary files: every truncation and every single-byte
// change of a small one. Every read ends in its result or in one of the
// library's own messages; never in a crash, a hang or a sanitizer report.

#include <cstddef>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "network/state_samples.h"
#include "tests/support/reader_messages.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"

namespace {

using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

// Outcome classes of a sweep, shown in the test's XML record.
class Tally {
 public:
  void add(const std::string& outcome) { ++counts_[outcome]; }
  std::string text() const {
    std::ostringstream out;
    for (const auto& entry : counts_) {
      out << entry.second << " x " << entry.first << "; ";
    }
    return out.str();
  }

 private:
  std::map<std::string, int> counts_;
};

class DamagedFileTest : public ::testing::Test {
 protected:
  // The outcome of reading `bytes` as a log: "ok", or the fixed part of the
  // library's message; any other message fails the test.
  std::string log_outcome(const std::string& bytes) {
    return outcome(bytes, "sample file", [](const std::string& file) {
      Network::read_state_sample_file(file);
    });
  }

  // Likewise as a dictionary file; a success leaves its result in `loaded`.
  std::string dictionary_outcome(const std::string& bytes,
                                 std::string& loaded) {
    return outcome(bytes, "dictionary file", [&](const std::string& file) {
      loaded = Network::read_state_dictionary_file(file);
    });
  }

  // Calls check(changed, position) for every file that differs from `bytes`
  // in exactly one byte.
  template <typename Check>
  static void for_each_changed_byte(const std::string& bytes, Check check) {
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      std::string changed = bytes;
      for (int value = 0; value < 256; ++value) {
        if (static_cast<unsigned char>(bytes[at]) == value) continue;
        changed[at] = static_cast<char>(value);
        check(changed, at);
      }
    }
  }

  std::string small_log() const {
    const std::string log = scratch_.file("log");
    Network::StateSampleWriter writer(log, 0);
    for (const std::string& sample :
         {std::string("abc"), std::string(), std::string("entity=7 x=120 y=44"),
          std::string(40, 'z')}) {
      writer.write_record(sample);
    }
    writer.close();
    return read_file(log);
  }

  static std::string packed_dictionary() {
    return Network::compress_state_dictionary_file(
        Network::train_state_dictionary(tarnwick_test::training_samples(),
                                        256));
  }

 private:
  template <typename Read>
  std::string outcome(const std::string& bytes, const std::string& what,
                      Read read) {
    const std::string file = scratch_.file("damaged");
    write_file(file, bytes);
    try {
      read(file);
      return "ok";
    } catch (const std::bad_alloc&) {
      return "std::bad_alloc";
    } catch (const std::runtime_error& error) {
      const std::string fixed =
          ReaderMessages::classify(error.what(), what, file);
      if (fixed.empty()) {
        ADD_FAILURE() << "message outside the library's set: " << error.what();
      }
      return fixed;
    }
  }

  // The sweeps write tens of thousands of small files.
  TempDir scratch_{tarnwick_test::memory_temp_parent()};
};

TEST_F(DamagedFileTest, EveryTruncatedLogIsReportedAsTruncated) {
  const std::string log = small_log();
  Tally tally;
  for (std::size_t size = 0; size < log.size(); ++size) {
    const std::string got = log_outcome(log.substr(0, size));
    EXPECT_EQ(got, size == 0 ? "bad state sample file magic"
                             : "truncated zstd sample file")
        << "cut to " << size << " of " << log.size() << " bytes";
    tally.add(got);
  }
  RecordProperty("outcomes", tally.text());
}

TEST_F(DamagedFileTest, EveryChangedLogByteEndsInSamplesOrALibraryMessage) {
  Tally tally;
  for_each_changed_byte(small_log(),
                        [&](const std::string& changed, std::size_t) {
                          tally.add(log_outcome(changed));
                        });
  RecordProperty("outcomes", tally.text());
}

TEST_F(DamagedFileTest, EveryTruncatedDictionaryFileIsRawOrTruncated) {
  const std::string packed = packed_dictionary();
  Tally tally;
  for (std::size_t size = 0; size < packed.size(); ++size) {
    const std::string cut = packed.substr(0, size);
    std::string loaded;
    const std::string got = dictionary_outcome(cut, loaded);
    if (size < 4) {
      // Too short for the frame magic: a raw dictionary file.
      EXPECT_EQ(got, "ok") << size;
      EXPECT_EQ(loaded, cut) << size;
    } else {
      EXPECT_EQ(got, "truncated zstd dictionary file") << size;
    }
    tally.add(got);
  }
  RecordProperty("outcomes", tally.text());
}

TEST_F(DamagedFileTest, EveryChangedDictionaryByteEndsInADictionaryOrAMessage) {
  Tally tally;
  for_each_changed_byte(
      packed_dictionary(), [&](const std::string& changed, std::size_t at) {
        std::string loaded;
        const std::string got = dictionary_outcome(changed, loaded);
        if (at < 4) {
          // The frame magic is gone: the file is taken as it is.
          EXPECT_EQ(got, "ok") << at;
          EXPECT_EQ(loaded, changed) << at;
        }
        tally.add(got);
      });
  RecordProperty("outcomes", tally.text());
}

}  // namespace

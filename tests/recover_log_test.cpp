// Recovering unfinished and damaged logs with recover_state_sample_log: every
// recovered log is checked against what a decoder of the tests' own gets from
// the same bytes (tests/recover_log_fixture.h).

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/recover_log_fixture.h"

namespace recover_log_test {
namespace {

TEST_F(RecoverLogTest, CompleteLogsAreCopiedRecordForRecord) {
  const Samples samples = writer_samples(300);
  const std::string content = log_content(samples);
  const struct {
    const char* name;
    std::string bytes;
  } logs[] = {
      {"writer", writer_log(dir.file("w"), samples)},
      {"frames cut in records", zstd_frames(content, {3, 9, 4000, 4001})},
      {"zstd command line", zstd_cli(content, dir.file("c"))},
      {"magic only", zstd_frame(LOG_MAGIC)},
      {"skippable frames around",
       skippable_frame("a") + zstd_frame(content) + skippable_frame("", 15)},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    expect_recovered(log.bytes, log.name);
    const Network::StateSampleRecovery got =
        Network::recover_state_sample_log(in_path, out_path);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.dropped_bytes, 0u);
    EXPECT_EQ(Network::read_state_sample_file(out_path),
              Network::read_state_sample_file(in_path));
    // Nothing is compressed again.
    EXPECT_TRUE(read_file(out_path) == log.bytes);
  }
}

// A log cut anywhere in its last records, whoever made it: the records whole
// before the cut, and the bytes of the one it cut. Where compressed blocks
// hold many records, a cut block gives none of them.
TEST_F(RecoverLogTest, EveryCutOfTheLastRecords) {
  const Samples samples = writer_samples(1500);
  const std::string content = log_content(samples);
  const struct {
    const char* name;
    std::string bytes;
  } logs[] = {
      {"writer never closed", log_left_by_writer("exit", dir.file("w1"), 1500)},
      {"writer closed", writer_log(dir.file("w2"), samples)},
      {"zstd command line", zstd_cli(content, dir.file("c"))},
      {"one frame with its size", zstd_frame(content)},
      {"frames", zstd_frames(content, {5000, 5003, content.size() - 40})},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    const std::size_t tail = std::min<std::size_t>(log.bytes.size(), 500);
    for (std::size_t size = log.bytes.size() - tail; size <= log.bytes.size();
         ++size) {
      // Under a sanitizer, a share of the cuts, and the last few.
      if (size % tarnwick_test::SANITIZED_SWEEP_SHARE != 0 &&
          size + 16 < log.bytes.size()) {
        continue;
      }
      const std::string cut = log.bytes.substr(0, size);
      const std::string trace =
          std::string(log.name) + " cut to " + std::to_string(size);
      expect_recovered_or_refused(cut, trace);
      if (!file_exists(out_path)) continue;
      // The records kept are the first ones written.
      const Samples kept = Network::read_state_sample_file(out_path);
      ASSERT_LE(kept.size(), samples.size()) << trace;
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), samples.begin()))
          << trace;
    }
  }
}

// A damaged byte anywhere: the whole records before zstd refuses it (or,
// where zstd takes it, whatever it decodes to).
TEST_F(RecoverLogTest, EveryDamagedByteOfASmallLog) {
  const std::string log = writer_log(dir.file("w"), writer_samples(12));
  for (std::size_t at = 0; at < log.size(); ++at) {
    std::string changed = log;
    changed[at] = static_cast<char>(changed[at] ^ 0x5A);
    expect_recovered_or_refused(changed, "byte " + std::to_string(at));
  }
  for (std::size_t size = 0; size < log.size(); ++size) {
    expect_recovered_or_refused(log.substr(0, size),
                                "cut to " + std::to_string(size));
  }
  // Damage in a second frame, after one that ends in an empty block: the
  // reading stops past the first frame's end, not at its last content.
  const std::string two = log + zstd_frame(record("abc") + record("de"));
  for (std::size_t at = log.size(); at < two.size(); ++at) {
    std::string changed = two;
    changed[at] = static_cast<char>(changed[at] ^ 0x5A);
    expect_recovered_or_refused(changed,
                                "second frame, byte " + std::to_string(at));
  }
  // Whole frames, then a cut anywhere in the next one, its magic included.
  const std::string content = log_content(writer_samples(5));
  const std::string frames = zstd_frames(content, {4, 9, 10}) +
                             skippable_frame("skip") +
                             zstd_frame(log_content({"x"}).substr(6));
  for (std::size_t size = 0; size < frames.size(); ++size) {
    expect_recovered_or_refused(frames.substr(0, size),
                                "frames cut to " + std::to_string(size));
  }
}

// The log recovery writes must be complete and hold `samples` for every
// reader: the library's two, the tests' decoder, and the zstd tool; and
// every frame that records its size must record the right one.
void expect_complete_log_of(const std::string& path, const Samples& samples,
                            const std::string& trace) {
  const std::string bytes = read_file(path);
  EXPECT_TRUE(samples_of_complete_log(bytes) == samples) << trace;
  EXPECT_TRUE(Network::read_state_sample_file(path) == samples) << trace;
  const Network::StateSampleBuffer buffer =
      Network::read_state_sample_buffer(path);
  EXPECT_TRUE(Samples(buffer.begin(), buffer.end()) == samples) << trace;
  const TestProcess::Result zstd =
      TestProcess::run("zstd", {"zstd", "-q", "-d", "-c", path});
  EXPECT_EQ(zstd.status, 0) << trace << ": " << zstd.err;
  EXPECT_TRUE(zstd.out == log_content(samples)) << trace;
  for (std::size_t at = 0; at < bytes.size();) {
    const char* frame = bytes.data() + at;
    const std::size_t length =
        ZSTD_findFrameCompressedSize(frame, bytes.size() - at);
    ASSERT_FALSE(ZSTD_isError(length)) << trace;
    const unsigned long long recorded = ZSTD_getFrameContentSize(frame, length);
    if (recorded != ZSTD_CONTENTSIZE_UNKNOWN) {
      EXPECT_EQ(recorded,
                independent_recovery(std::string(frame, length)).content_size)
          << trace << ", frame at " << at;
    }
    at += length;
  }
}

// One changed byte at many places of logs of every make: recovery keeps the
// records of what a decoder fed one byte at a time delivers, so never fewer
// than `zstd -d` writes out, and writes them as a log every reader accepts.
TEST_F(RecoverLogTest, DamagedLogsOfEveryMakeKeepWhatDecodes) {
  const std::string writer_200k = game_state_log(dir.file("w1"), 200000);
  const Samples batch = independent_recovery(writer_200k).samples;
  const std::string content = log_content(batch);
  Network::StateSampleBuffer batched;
  for (const std::string& sample : batch) batched.append(sample);
  {
    Network::StateSampleWriter writer(dir.file("w2"), 0);
    writer.write_records(batched);
  }
  const struct {
    const char* name;
    std::string bytes;
    int places;
  } logs[] = {
      {"writer, 200 KB", writer_200k, 41},
      {"writer, 7 MB", game_state_log(dir.file("w3"), 7000000), 7},
      {"writer, batched", read_file(dir.file("w2")), 23},
      {"zstd tool", zstd_cli_with(content, dir.file("c"), {}), 23},
      {"zstd tool, no size",
       zstd_cli_with(content, dir.file("c"), {"--no-content-size"}), 23},
      {"zstd tool, no checksum",
       zstd_cli_with(content, dir.file("c"), {"--no-check"}), 23},
      {"zstd tool, small blocks",
       zstd_cli_with(content, dir.file("c"),
                     {"--target-compressed-block-size=1500"}),
       23},
      {"frames cut in records",
       zstd_frames(content, {1000, 1003, content.size() / 2}), 23},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    for (int place = 0; place < log.places; ++place) {
      // The middle first, then spread over the whole log (under a
      // sanitizer, a share of the places).
      if (static_cast<std::size_t>(place) %
              tarnwick_test::SANITIZED_SWEEP_SHARE !=
          0) {
        continue;
      }
      const std::size_t at =
          place == 0 ? log.bytes.size() / 2
                     : log.bytes.size() * static_cast<std::size_t>(place) /
                           static_cast<std::size_t>(log.places);
      std::string damaged = log.bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
      const std::string trace =
          std::string(log.name) + ", byte " + std::to_string(at);
      const Expected expected = independent_recovery(damaged);
      if (!expected.is_log) continue;  // the header itself: refused below
      write_file(in_path, damaged);
      const Network::StateSampleRecovery got =
          Network::recover_state_sample_log(in_path, out_path);
      EXPECT_EQ(got.samples, expected.samples.size()) << trace;
      EXPECT_EQ(got.dropped_bytes, expected.dropped) << trace;
      EXPECT_EQ(got.complete, expected.complete) << trace;
      EXPECT_GE(got.samples, records_zstd_cli_emits(in_path)) << trace;
      expect_complete_log_of(out_path, expected.samples, trace);
    }
  }
}

// Through a pipe, as through a file: a log far larger than one 64 KiB read
// gives the same output byte for byte, first records included.
TEST_F(RecoverLogTest, ReadsLogsThroughAPipe) {
  const std::string unfinished =
      log_left_by_writer("exit", dir.file("w"), 12000);
  ASSERT_GT(unfinished.size(), std::size_t{4} << 16);
  const struct {
    const char* name;
    std::string bytes;
  } logs[] = {
      {"unfinished", unfinished},
      {"cut in a record", unfinished.substr(0, unfinished.size() - 9)},
      {"complete", writer_log(dir.file("c"), writer_samples(12000))},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    const Expected expected = independent_recovery(log.bytes);
    ASSERT_GT(expected.samples.size(), 1000u);
    write_file(in_path, log.bytes);
    Network::recover_state_sample_log(in_path, out_path);
    const std::string from_file = read_file(out_path);
    const std::string fifo = dir.file("fifo");
    std::remove(fifo.c_str());
    std::remove(out_path.c_str());
    {
      const FifoFeed feed(fifo, log.bytes);
      const Network::StateSampleRecovery got =
          Network::recover_state_sample_log(fifo, out_path);
      EXPECT_EQ(got.samples, expected.samples.size());
      EXPECT_EQ(got.dropped_bytes, expected.dropped);
      EXPECT_EQ(got.complete, expected.complete);
    }
    EXPECT_TRUE(read_file(out_path) == from_file);
    EXPECT_TRUE(samples_of_complete_log(read_file(out_path)) ==
                expected.samples);
  }
}

// Frames made by hand: a single-segment header recording `claimed` bytes
// (below 256), and blocks of a type (0 raw, 1 RLE, 2 compressed) appended.
std::string header_of(std::size_t claimed) {
  return std::string("\x28\xB5\x2F\xFD\x20", 5) + static_cast<char>(claimed);
}

void block(std::string& frame, std::size_t size, unsigned type, bool last,
           const std::string& bytes) {
  const std::size_t header = size << 3 | type << 1 | (last ? 1 : 0);
  for (int shift = 0; shift < 24; shift += 8) {
    frame += static_cast<char>(header >> shift & 0xFF);
  }
  frame += bytes;
}

// Frames whose header records another content size than they hold. zstd
// takes a raw block's bytes past a recorded size only while the buffer it
// sized for the frame, or kept from a larger one, has room, and checks the
// size in the call that ends the last block: a raw block loses only the
// bytes from there, a compressed one all of its content.
TEST_F(RecoverLogTest, FramesThatRecordAnotherSize) {
  const std::string content = log_content({"ab", "", "cdef"});
  ASSERT_LT(content.size() + 1, 256u);
  // Raw blocks of these pieces of the content, the last one ending the frame.
  const auto raw_frame = [&](std::size_t claimed,
                             std::vector<std::size_t> cuts = {}) {
    std::string frame = header_of(claimed);
    cuts.push_back(content.size());
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      block(frame, cut - from, 0, cut == content.size(),
            content.substr(from, cut - from));
      from = cut;
    }
    return frame;
  };
  // 16 bytes recorded: a raw block of the magic and a length of 12, two RLE
  // blocks of 6 bytes (zstd's stream decoder lets the second pass the
  // recorded size), and a raw last block of an empty record.
  const auto rle_frame = [&] {
    std::string frame = header_of(16);
    block(frame, 10, 0, false, LOG_MAGIC + std::string("\0\0\0\x0C", 4));
    block(frame, 6, 1, false, "a");
    block(frame, 6, 1, false, "a");
    block(frame, 4, 0, true, std::string(4, '\0'));
    return frame;
  };
  // Frames that end in an empty block, where zstd's stream decoder checks no
  // size, but a decoder given the whole frame does: one that records a byte
  // and holds none, and one whose RLE blocks run past what it records.
  const auto empty_frame = [&] {
    std::string frame = header_of(1);
    block(frame, 0, 0, true, "");
    return frame;
  };
  // Recording more than a stream decoder's output buffer holds, which the
  // readers then decode as a stream, and take.
  const auto large_empty_frame = [&] {
    std::string frame("\x28\xB5\x2F\xFD\xA0\x40\x0D\x03\x00", 9);
    block(frame, 0, 0, true, "");
    return frame;
  };
  const auto rle_frame_ended_empty = [&] {
    std::string frame = header_of(10);
    block(frame, 10, 0, false, LOG_MAGIC + std::string("\0\0\0\x06", 4));
    block(frame, 6, 1, false, "a");
    block(frame, 0, 0, true, "");
    return frame;
  };
  // zstd's own frame of the content, its 1-byte content size changed.
  const auto compressed_frame = [&](std::size_t claimed) {
    std::string frame = zstd_frame(content + content);
    EXPECT_EQ(static_cast<unsigned char>(frame[4]) & 0xE0, 0x20u)
        << "not a single segment with a 1-byte size";
    frame[5] = static_cast<char>(claimed);
    return frame;
  };
  const std::size_t size = content.size();
  const struct {
    const char* name;
    std::string bytes;
  } logs[] = {
      {"raw, as recorded", raw_frame(size)},
      {"raw, one more recorded", raw_frame(size + 1)},
      {"raw, one less recorded", raw_frame(size - 1)},
      {"raw, then a whole frame", raw_frame(size + 1) + zstd_frame("x")},
      {"raw blocks, less recorded than the first holds",
       raw_frame(size - 12, {size - 8})},
      {"raw blocks, less recorded than both hold",
       raw_frame(size - 3, {size - 8})},
      {"raw blocks, as recorded", raw_frame(size, {7, size - 8})},
      {"RLE blocks past the recorded size", rle_frame()},
      {"compressed, one more recorded", compressed_frame(2 * size + 1)},
      {"compressed, one less recorded", compressed_frame(2 * size - 1)},
      {"a whole frame, then one recorded short",
       zstd_frame(content) + raw_frame(size - 1)},
      {"an empty frame recording a byte, then the log",
       empty_frame() + zstd_frame(content)},
      {"the log, then an empty frame recording a byte",
       zstd_frame(content) + empty_frame()},
      {"an empty frame recording 200,000 bytes, then the log",
       large_empty_frame() + zstd_frame(content)},
      {"the magic, an empty frame recording a byte, the records",
       zstd_frame(LOG_MAGIC) + empty_frame() +
           zstd_frame(content.substr(LOG_MAGIC.size()))},
      {"raw bytes past the recorded size, into the buffer of a larger frame",
       [&] {
         std::string larger = header_of(9);
         block(larger, 9, 0, true, LOG_MAGIC + std::string(3, '\0'));
         std::string smaller = header_of(6);
         block(smaller, 6, 1, false, std::string(1, '\0'));
         block(smaller, 5, 0, true, std::string(5, '\0'));
         return larger + smaller;
       }()},
      {"RLE blocks past the recorded size, ended by an empty block",
       rle_frame_ended_empty()},
      {"RLE blocks past the recorded size, ended by an empty block, then more",
       rle_frame_ended_empty() + zstd_frame(record("xyz"))},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    expect_recovered_or_refused(log.bytes, log.name);
  }
}

// An empty compressed block, which the format has no room for: zstd's
// stream decoder skips it as it skips any empty block, and a decoder given
// the whole frame refuses it. A log the readers take whole is copied as it
// is; in any other, recovery keeps what the stream decodes and writes the
// block as an empty raw one, whatever frame it stands in.
TEST_F(RecoverLogTest, EmptyCompressedBlocks) {
  const std::string content = log_content({"ab", "", "cdef"});
  const std::size_t half = content.size() / 2;
  // A frame without a size, its content in two raw blocks around an empty
  // compressed one.
  const auto around = [&](const std::string& tail) {
    std::string frame("\x28\xB5\x2F\xFD\x00\x00", 6);
    block(frame, half, 0, false, content.substr(0, half));
    block(frame, 0, 2, false, "");
    block(frame, content.size() - half, 0, tail.empty(), content.substr(half));
    if (!tail.empty()) block(frame, tail.size(), 0, true, tail);
    return frame;
  };
  std::string empty_of_its_size = header_of(0);
  block(empty_of_its_size, 0, 2, true, "");
  const struct {
    const char* name;
    std::string bytes;
    bool complete;
  } logs[] = {
      // Recording its size, decoded in one call by the readers, and refused.
      {"a frame of one, recording no content, then the log",
       empty_of_its_size + zstd_frame(content), false},
      // Without a size, streamed by the readers, and taken.
      {"one between the log's blocks", around(""), true},
      {"one between the log's blocks, then a cut record",
       around(std::string("\0\0", 2)), false},
      {"one between the log's blocks, the frame unended",
       around("").substr(0, around("").size() - 1), false},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    expect_recovered(log.bytes, log.name);
    EXPECT_EQ(independent_recovery(log.bytes).complete, log.complete);
    if (log.complete) {
      EXPECT_TRUE(read_file(out_path) == log.bytes);
    }
  }
}

// A frame that zstd reads given it whole but refuses fed a byte at a time:
// an RLE block in a single segment that records no content, where the
// stream decoder finds the block larger than the window. The readers take
// the log, so recovery copies it whole.
TEST_F(RecoverLogTest, FramesThatOnlyADecoderGivenThemWholeTakes) {
  std::string frame = header_of(0);
  block(frame, 0, 1, false, std::string(1, '\0'));
  block(frame, 0, 0, true, "");
  const std::string bytes = frame + zstd_frame(log_content({"abc", ""}));
  ASSERT_FALSE(tarnwick_test::decode_zstd_stream(bytes, 1).error.empty());
  expect_recovered(bytes, "an RLE block in a frame of no content");
  EXPECT_TRUE(read_file(out_path) == bytes);
  EXPECT_TRUE(independent_recovery(bytes).samples == Samples({"abc", ""}));
}

// The recovery fuzzer's seeds, the inputs it once found at fault among them.
TEST_F(RecoverLogTest, TheFuzzersSeeds) {
  std::size_t seen = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(TARNWICK_RECOVERY_CORPUS)) {
    SCOPED_TRACE(entry.path().filename().string());
    expect_recovered_or_refused(read_file(entry.path().string()),
                                entry.path().filename().string());
    ++seen;
  }
  EXPECT_GE(seen, 10u);
}

TEST_F(RecoverLogTest, LogOfAWriterKilledWhileItWrote) {
  for (const int count : {200, 700, 5000}) {
    SCOPED_TRACE(count);
    const std::string log = log_left_by_writer("run", in_path, count);
    ASSERT_EQ(error_of([&] { Network::read_state_sample_file(in_path); }),
              "truncated zstd sample file");
    expect_recovered(log, "killed after " + std::to_string(count));
    const Samples kept = Network::read_state_sample_file(out_path);
    // What the C stream still held died with the writer, nothing else.
    EXPECT_GT(kept.size(), 0u);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(),
                           writer_samples(kept.size()).begin()));
  }
}

TEST_F(RecoverLogTest, LogOfAWriterThatLeftThroughExit) {
  for (const int count : {0, 1, 3000}) {
    SCOPED_TRACE(count);
    const std::string log = log_left_by_writer("exit", in_path, count);
    ASSERT_EQ(error_of([&] { Network::read_state_sample_file(in_path); }),
              "truncated zstd sample file");
    expect_recovered(log, "exit after " + std::to_string(count));
    // exit() flushed every record: all of them come back, nothing dropped.
    const Network::StateSampleRecovery got =
        Network::recover_state_sample_log(in_path, out_path);
    EXPECT_EQ(got.samples, static_cast<std::uint64_t>(count));
    EXPECT_FALSE(got.complete);
    EXPECT_EQ(got.dropped_bytes, 0u);
    EXPECT_EQ(Network::read_state_sample_file(out_path),
              writer_samples(static_cast<std::uint64_t>(count)));
    // Every record ended a block: the blocks are copied as they are, and an
    // empty raw block (a 3-byte header, RFC 8878) ends the frame.
    const std::string saved = read_file(out_path);
    EXPECT_EQ(saved.size(), log.size() + 3);
    EXPECT_TRUE(saved.compare(0, log.size(), log) == 0);
  }
}

TEST_F(RecoverLogTest, MagicWithoutAWholeRecordGivesAnEmptyLog) {
  const struct {
    const char* name;
    std::string bytes;
    bool complete;
    std::uint64_t dropped;
  } cases[] = {
      {"magic only, unended", unended_zstd_frame(LOG_MAGIC), false, 0},
      {"magic and a cut length", zstd_frame(LOG_MAGIC + std::string(2, '\0')),
       false, 2},
      {"magic and a cut payload",
       zstd_frame(LOG_MAGIC + record("abcdef").substr(0, 7)), false, 7},
      {"magic, then damage", zstd_frame(LOG_MAGIC) + "damage", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_recovered(c.bytes, c.name);
    const Network::StateSampleRecovery got =
        Network::recover_state_sample_log(in_path, out_path);
    EXPECT_EQ(got.samples, 0u);
    EXPECT_EQ(got.complete, c.complete);
    EXPECT_EQ(got.dropped_bytes, c.dropped);
  }
}

// Not even the magic decodes: the reader's message, and no output at all.
TEST_F(RecoverLogTest, NotALogFailsAsTheReaderDoesAndWritesNothing) {
  const std::string cut_magic = zstd_frame(LOG_MAGIC).substr(0, 8);
  const struct {
    const char* name;
    std::string bytes;
    std::string message;  // empty: a zstd error, named as the reader names it
  } cases[] = {
      {"uncompressed log", log_content({"abc"}), ""},
      {"other magic", zstd_frame(std::string("MSMP2\0", 6) + record("abc")),
       "bad state sample file magic"},
      {"content shorter than the magic", zstd_frame("MSMP1"),
       "bad state sample file magic"},
      {"frame cut before the magic", cut_magic, "truncated zstd sample file"},
      {"unended frame of half a magic", unended_zstd_frame("MSM"),
       "truncated zstd sample file"},
      {"other magic, then damage",
       zstd_frame(std::string("MSMP2\0", 6)) + "damage", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(in_path, c.bytes);
    const std::string reader_says =
        error_of([&] { Network::read_state_sample_file(in_path); });
    if (!c.message.empty()) {
      EXPECT_EQ(reader_says, c.message);
    }
    EXPECT_EQ(reader_says.find("zstd sample file decompression failed: ") == 0,
              c.message.empty());
    const Preexisting previous(out_path);
    EXPECT_EQ(
        error_of([&] { Network::recover_state_sample_log(in_path, out_path); }),
        reader_says);
    previous.expect_untouched();
    const std::string fresh = dir.file("fresh.log");
    EXPECT_EQ(
        error_of([&] { Network::recover_state_sample_log(in_path, fresh); }),
        reader_says);
    EXPECT_FALSE(file_exists(fresh));
  }
  // An empty file has a message of its own, and leaves no output either.
  write_file(in_path, "");
  const std::string fresh = dir.file("fresh.log");
  EXPECT_EQ(
      error_of([&] { Network::recover_state_sample_log(in_path, fresh); }),
      "empty file (a writer that never flushed leaves one): no samples "
      "to recover");
  EXPECT_FALSE(file_exists(fresh));
  const std::string missing = dir.file("missing.log");
  EXPECT_EQ(
      error_of([&] { Network::recover_state_sample_log(missing, out_path); }),
      "could not open file: " + missing);
  EXPECT_EQ(error_of([&] {
              Network::recover_state_sample_log(dir.path(), out_path);
            }),
            "could not read file: " + dir.path());
}

TEST_F(RecoverLogTest, RefusesToWriteOverItsInput) {
  const std::string log = log_left_by_writer("exit", in_path, 50);
  const Preexisting input(in_path, log);
  const std::string link = dir.file("link.log");
  const std::string hard = dir.file("hard.log");
  ASSERT_EQ(::symlink(in_path.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(in_path.c_str(), hard.c_str()), 0);
  for (const std::string& output :
       {in_path, dir.file(".") + "/unfinished.log", link, hard}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(
        error_of([&] { Network::recover_state_sample_log(in_path, output); }),
        "output is the input file: " + output);
  }
  // Through a link as the input, too.
  EXPECT_EQ(error_of([&] { Network::recover_state_sample_log(link, in_path); }),
            "output is the input file: " + in_path);
  input.expect_untouched();
}

TEST_F(RecoverLogTest, OutputThatCannotBeCreatedIsTheWritersError) {
  log_left_by_writer("exit", in_path, 5);
  EXPECT_EQ(
      error_of([&] {
        Network::recover_state_sample_log(in_path, dir.file("no/such.log"));
      }),
      "could not open state sample log: " + std::string(strerror(ENOENT)));
}

// The recovery handed to a function instead of a file: the same bytes as
// the file gets, for a whole log, a cut one and a damaged one; never called
// for input that is no log; and what it throws passes unchanged.
TEST_F(RecoverLogTest, RecoveryIntoAFunctionGetsTheFilesBytes) {
  const std::string cut = writer_log(dir.file("w"), writer_samples(400));
  std::string damaged = cut;
  damaged[damaged.size() / 2] ^= 0x5A;
  const struct {
    const char* name;
    std::string bytes;
  } logs[] = {
      {"whole", cut},
      {"cut", cut.substr(0, cut.size() - 7)},
      {"damaged", damaged},
  };
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    write_file(in_path, log.bytes);
    const Network::StateSampleRecovery to_file =
        Network::recover_state_sample_log(in_path, out_path);
    std::string bytes;
    const Network::StateSampleRecovery to_function =
        Network::recover_state_sample_log(
            in_path, [&](std::string_view piece) { bytes += piece; });
    EXPECT_TRUE(bytes == read_file(out_path));
    EXPECT_EQ(to_function.samples, to_file.samples);
    EXPECT_EQ(to_function.complete, to_file.complete);
    EXPECT_EQ(to_function.damaged, to_file.damaged);
    EXPECT_EQ(to_function.dropped_bytes, to_file.dropped_bytes);
    EXPECT_EQ(to_function.stopped_at, to_file.stopped_at);
  }
  write_file(in_path, "not a log");
  bool called = false;
  EXPECT_EQ(error_of([&] {
              Network::recover_state_sample_log(
                  in_path, [&](std::string_view) { called = true; });
            }),
            error_of([&] { Network::read_state_sample_file(in_path); }));
  EXPECT_FALSE(called);
  write_file(in_path, cut);
  EXPECT_EQ(error_of([&] {
              Network::recover_state_sample_log(in_path, [](std::string_view) {
                throw std::runtime_error("OUT: write state sample log: full");
              });
            }),
            "OUT: write state sample log: full");
}

}  // namespace
}  // namespace recover_log_test

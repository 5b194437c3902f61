// Reading whole files, state sample logs and dictionary files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "network/state_samples.h"
#include "tests/support/expectations.h"
#include "tests/support/log_oracle.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace {

using Network::read_file_bytes;
using Network::read_state_dictionary_file;
using Network::read_state_sample_file;
using tarnwick_test::decode_zstd_stream;
using tarnwick_test::error_of;
using tarnwick_test::log_content;
using tarnwick_test::LOG_MAGIC;
using tarnwick_test::random_bytes;
using tarnwick_test::record;
using tarnwick_test::skippable_frame;
using tarnwick_test::TempDir;
using tarnwick_test::unended_zstd_frame;
using tarnwick_test::write_file;
using tarnwick_test::zstd_frame;
using tarnwick_test::zstd_frames;
using Samples = std::vector<std::string>;

// Writes chosen bytes to a scratch file, reads them back through the library, and compares the
// result or the error message. Log inputs are built in layers: record adds a length to a payload,
// log_content puts the magic before the records, and zstd_frame or zstd_frames compresses the
// whole, so a test can damage one layer and leave the others intact. FileTest does the storing and
// turns exceptions into text. Where a failure belongs to the decoder, the expected wording is
// taken from libzstd run on the same bytes, not written out in the tables.
const std::string FRAME_MAGIC("\x28\xB5\x2F\xFD", 4);

// A failure is either an exact message or a decoder error whose name libzstd
// gives for the same bytes.
struct Failure {
  const char* name;
  std::string bytes;
  std::string message;  // empty: a zstd decoder error
};

// Gives a row's own message if it has one, and otherwise builds the text around libzstd's error.
// `what` is the file kind inside that text, so "sample file" gives "zstd sample file decompression
// failed: " and then the error.
std::string expected_message(const Failure& failure, const std::string& what) {
  if (!failure.message.empty()) return failure.message;
  const std::string zstd_error = decode_zstd_stream(failure.bytes).error;
  // A row with no message claims that libzstd refuses its bytes. If libzstd accepts them, the row
  // itself is wrong, and this says so instead of leaving a puzzling text mismatch.
  EXPECT_FALSE(zstd_error.empty()) << "libzstd accepts " << failure.name;
  return "zstd " + what + " decompression failed: " + zstd_error;
}

// The suites below are aliases of this class, which gives each reader its own suite name over one
// fixture. gtest constructs a new fixture for each test, so tests do not share a directory or
// file.
class FileTest : public ::testing::Test {
 protected:
  // Returns the path so that the call can stand directly as a reader's argument. Each call within
  // a test writes to the same path, so only the latest content is there to read.
  std::string store(const std::string& bytes) {
    write_file(path, bytes);
    return path;
  }
  // A limit of 0 means no limit, so the default reads all the records.
  Samples read_log(const std::string& bytes, std::uint64_t max_samples = 0) {
    return read_state_sample_file(store(bytes), max_samples);
  }
  std::string log_error(const std::string& bytes,
                        std::uint64_t max_samples = 0) {
    return error_of([&] { read_log(bytes, max_samples); });
  }
  std::string load_dictionary(const std::string& bytes) {
    return read_state_dictionary_file(store(bytes));
  }

  // Must stay declared before path: members are initialized in declaration order, and path's
  // initializer calls dir.file.
  TempDir dir;
  const std::string path = dir.file("file");
};

// ---- read_file_bytes and the path failures shared by every reader ----

using ReadFileBytesTest = FileTest;

TEST_F(ReadFileBytesTest, ReturnsEveryByteOfARegularFile) {
  // Besides empty and one-byte files, the sizes sit just below, at and just above 64 KiB, where a
  // reader working in blocks of that size would have its edge, and at 3 MiB, which takes many such
  // blocks.
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u << 20}) {
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    EXPECT_EQ(read_file_bytes(store(bytes)), bytes);
  }
}

// A pipe reports no size, so the content is read in blocks to its end.
TEST_F(ReadFileBytesTest, ReadsAPipeToItsEnd) {
  // More than a Linux pipe holds by default (64 KiB), so the writer blocks until the reader drains
  // it. That is why the two ends run in separate processes.
  const std::string bytes = random_bytes(300000, 7);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Empties the stdio buffers before the fork, so that the child does not start with a copy of
  // pending output.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only writes and leaves through _exit, which skips destructors and exit handlers;
  // returning from here would run the rest of the test, and the fixture's teardown, a second time.
  if (child == 0) {
    ::close(ends[0]);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write to a pipe may take fewer bytes than asked, so the loop goes on from `done` until
      // all have gone.
      const ssize_t wrote =
          ::write(ends[1], bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) ::_exit(1);
      done += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  // The parent's own write end has to be closed by now: a pipe reports its end only once no write
  // end is open, and the read would otherwise wait forever. The /proc path lets a function that
  // takes a file name open the pipe.
  const std::string got =
      read_file_bytes("/proc/self/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  int status = 0;
  // Waits only after the read. Waiting first would deadlock, with the child blocked on a full pipe
  // and the parent not draining it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, bytes);
}

TEST_F(ReadFileBytesTest, PathFailuresNameThePath) {
  // The shorter path is a valid log and dictionary: opening it by mistake
  // would return a result instead of failing.
  write_file(path, zstd_frame(LOG_MAGIC));
  // Passed on as a C string, this path would end at its NUL and name the file just written, so a
  // reader has to notice the NUL itself.
  const std::string with_nul = path + std::string(1, '\0') + "x";
  const std::string missing = dir.file("missing");
  // The last row differs from the others: a directory can be opened and fails only when read,
  // hence "could not read" in its message.
  const struct {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"missing file", missing, "could not open file: " + missing},
      {"missing directory", missing + "/file",
       "could not open file: " + missing + "/file"},
      // what() ends at the path's NUL byte.
      {"embedded NUL", with_nul, ("could not open file: " + with_nul).c_str()},
      {"directory", dir.path(), "could not read file: " + dir.path()},
  };
  const struct {
    const char* name;
    // The readers differ in return type and parameters; wrapping each in a lambda that drops the
    // result lets one loop run all three over the four bad paths.
    std::function<void(const std::string&)> read;
  } readers[] = {
      {"read_file_bytes", [](const std::string& p) { read_file_bytes(p); }},
      {"read_state_sample_file",
       [](const std::string& p) { read_state_sample_file(p); }},
      {"read_state_dictionary_file",
       [](const std::string& p) { read_state_dictionary_file(p); }},
  };
  for (const auto& reader : readers) {
    for (const auto& failure : cases) {
      SCOPED_TRACE(std::string(reader.name) + ", " + failure.name);
      EXPECT_EQ(error_of([&] { reader.read(failure.path); }), failure.message);
    }
  }
}

// ---- read_state_sample_file ----

using ReadStateSampleFileTest = FileTest;

TEST_F(ReadStateSampleFileTest, SplitsTheContentIntoRecords) {
  const std::string bytes_300 = random_bytes(300, 300);
  // Lengths are four bytes, most significant first: 01 2C is 1 * 256 + 44 = 300. The 17 bytes of
  // "abc then empty" are 6 of magic, 4 of length, 3 of payload and 4 for a zero length. Literals
  // with NUL bytes carry explicit sizes, since they would otherwise be cut at the first one.
  const struct {
    const char* name;
    std::string content;
    Samples samples;
  } cases[] = {
      {"magic only", std::string("MSMP1\0", 6), {}},
      {"abc then empty",
       std::string("MSMP1\0\0\0\0\3abc\0\0\0\0", 17),
       {"abc", ""}},
      {"zero bytes in a payload",
       std::string("MSMP1\0\0\0\0\4\0a\0\0", 14),
       {std::string("\0a\0\0", 4)}},
      {"length 300",
       LOG_MAGIC + std::string("\0\0\x01\x2C", 4) + bytes_300,
       {bytes_300}},
      {"empty records only", LOG_MAGIC + std::string(12, '\0'), {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_log(zstd_frame(c.content)), c.samples);
  }
}

TEST_F(ReadStateSampleFileTest, RejectsContentThatIsNotMagicAndWholeRecords) {
  const std::string bad_magic = "bad state sample file magic";
  const std::string truncated = "truncated state sample record";
  const std::string abc = record("abc");
  // Magic rows fail before any record is looked at; the log compressed twice is one of them,
  // because its decoded content starts with a zstd frame. The truncated rows have either fewer
  // than four bytes left for a length or a length larger than what remains: 4 with three bytes
  // left, or 65536 with three left. A length of 0xFFFFFFFF would wrap if added to an offset in 32
  // bits.
  const struct {
    const char* name;
    std::string content;
    std::string message;
  } cases[] = {
      {"empty content", "", bad_magic},
      {"MSMP1 only", "MSMP1", bad_magic},
      {"sixth byte not zero", "MSMP1\x01" + abc, bad_magic},
      {"sixth byte is '0'", "MSMP10" + abc, bad_magic},
      {"other version", std::string("MSMP2\0", 6) + abc, bad_magic},
      {"lower case", std::string("msmp1\0", 6) + abc, bad_magic},
      {"first byte differs", std::string("NSMP1\0", 6) + abc, bad_magic},
      {"log compressed twice", zstd_frame(log_content({"abc"})), bad_magic},
      {"1 stray byte", LOG_MAGIC + abc + std::string(1, '\0'), truncated},
      {"2 stray bytes", LOG_MAGIC + abc + std::string(2, '\0'), truncated},
      {"3 stray bytes", LOG_MAGIC + abc + std::string(3, '\1'), truncated},
      {"3 stray bytes, no record", LOG_MAGIC + std::string(3, '\0'), truncated},
      {"length one past the end", LOG_MAGIC + std::string("\0\0\0\4abc", 7),
       truncated},
      {"length 0xFFFFFFFF", LOG_MAGIC + "\xFF\xFF\xFF\xFF" + "abc", truncated},
      {"length 0xFFFFFFFF, no payload", LOG_MAGIC + "\xFF\xFF\xFF\xFF",
       truncated},
      {"damaged after good records",
       log_content({"abc", ""}) + std::string("\0\x01\0\0", 4) + "abc",
       truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One bad record fails the whole read: the rows with good records before the damage expect the
    // error and no samples.
    EXPECT_EQ(log_error(zstd_frame(c.content)), c.message);
  }
}

TEST_F(ReadStateSampleFileTest, RejectsFilesThatAreNotWholeZstdFrames) {
  const std::string log = zstd_frame(log_content({"abc", ""}));
  // A single-segment frame whose header records 2^60 content bytes, then one
  // last raw block of three: the decoder refuses it, and nothing may trust
  // the recorded size before that.
  const std::string lying_header = FRAME_MAGIC +
                                   std::string("\xE0\0\0\0\0\0\0\0\x10", 9) +
                                   std::string("\x19\0\0abc", 6);
  const std::string truncated = "truncated zstd sample file";
  // The wording depends on what follows a good frame. Bytes that could still grow into a frame,
  // such as 28 B5, count as truncated, while "a" or zero bytes cannot start one and give a decoder
  // error. The empty file and the lone skippable frame decode without error to no content, so they
  // fail at the log magic instead.
  const Failure cases[] = {
      {"empty file", "", "bad state sample file magic"},
      {"skippable frame only", skippable_frame("abc"),
       "bad state sample file magic"},
      {"uncompressed content", log_content({"abc", ""}), ""},
      {"frame never ended", unended_zstd_frame(log_content({"abc", ""})),
       truncated},
      {"frame magic only", FRAME_MAGIC, truncated},
      {"last byte missing", log.substr(0, log.size() - 1), truncated},
      {"frame magic after a frame", log + FRAME_MAGIC, truncated},
      {"start of a frame magic after a frame", log + "\x28\xB5", truncated},
      {"stray byte after a frame", log + "a", ""},
      {"stray zero bytes after a frame", log + std::string(8, '\0'), ""},
      {"uncompressed log after a frame", log + log_content({"abc"}), ""},
      {"cut skippable frame after a frame",
       log + skippable_frame("abcdef").substr(0, 10), truncated},
      {"frame header recording an exabyte", lying_header, ""},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_error(c.bytes), expected_message(c, "sample file"));
  }
}

TEST_F(ReadStateSampleFileTest, FramesSplitAtAnyByteReadLikeOneFrame) {
  const Samples samples = {"abc", "", "hello", std::string(1, '\0')};
  const std::string content = log_content(samples);
  // Both ends are included, so the cut also falls before the first and after the last of the 31
  // content bytes. In between it splits each part of the format in turn: 3 lies in the magic, 8 in
  // the first length and 11 in the payload "abc".
  for (std::size_t cut = 0; cut <= content.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(read_log(zstd_frames(content, {cut})), samples);
  }
}

TEST_F(ReadStateSampleFileTest, SkipsSkippableFramesAsZstdDoes) {
  const Samples samples = {"abc", "", "hello"};
  const std::string content = log_content(samples);
  const std::string skip = skippable_frame("ignored");
  // The last row cuts at byte 9, after the 6 bytes of magic and three of the four bytes of the
  // first length, so the reader must carry a partial length across the skipped frame.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"before", skip + zstd_frame(content)},
      {"after", zstd_frame(content) + skip},
      {"empty, last variant", zstd_frame(content) + skippable_frame("", 15)},
      {"between two halves of a record",
       zstd_frame(content.substr(0, 9)) + skip + zstd_frame(content.substr(9))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zstd = decode_zstd_stream(c.bytes);
    // Makes sure that libzstd itself reads the bytes as the plain content, so that a failure below
    // is the reader's and not a badly built input.
    ASSERT_TRUE(zstd.complete && zstd.error.empty());
    ASSERT_EQ(zstd.content, content);
    EXPECT_EQ(read_log(c.bytes), samples);
  }
}

TEST_F(ReadStateSampleFileTest, MaxSamplesStopsBeforeTheNextRecord) {
  const Samples five = {"r0", "", "r2", "r3", "r4"};
  const std::string intact = log_content(five);
  // Five records whose third has a length running past the end.
  const std::string damaged = log_content({"r0", ""}) +
                              std::string("\0\0\1\0r2", 6) + record("r3") +
                              record("r4");
  const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  // The damaged log's third record claims 256 bytes where only 14 follow. Limits 1 and 2 still
  // succeed, because reading stops before that length is looked at. A limit above the record
  // count, even the largest 64-bit value, gives all five.
  const struct {
    std::string content;
    std::uint64_t max_samples;
    Samples samples;
  } cases[] = {
      {intact, 0, five},
      {intact, 1, {"r0"}},
      {intact, 2, {"r0", ""}},  // the empty record counts
      {intact, 3, {"r0", "", "r2"}},
      {intact, 5, five},
      {intact, 6, five},
      {intact, all, five},
      {log_content({"", "x"}), 1, {""}},
      {damaged, 1, {"r0"}},
      {damaged, 2, {"r0", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_samples);
    EXPECT_EQ(read_log(zstd_frame(c.content), c.max_samples), c.samples);
  }
  // These limits reach the damaged record: 0 because it means no limit, 3 because the damaged
  // record is the third, and 5 because it lies on the way.
  for (const std::uint64_t max_samples : {0u, 3u, 5u}) {
    SCOPED_TRACE(max_samples);
    EXPECT_EQ(log_error(zstd_frame(damaged), max_samples),
              "truncated state sample record");
  }
}

TEST_F(ReadStateSampleFileTest, MaxSamplesStillDecodesTheWholeStream) {
  const std::string log = zstd_frame(log_content({"a", "b", "c"}));
  // The limit bounds the samples returned, not the decoding: record "a" is all that was asked for,
  // yet the missing last byte of the frame is still an error.
  EXPECT_EQ(log_error(log.substr(0, log.size() - 1), 1),
            "truncated zstd sample file");
}

TEST_F(ReadStateSampleFileTest, LargeLogInSeveralFramesRoundTrips) {
  // A highly compressible start followed by incompressible records, so that
  // the decoded size is hard to foresee from the compressed size.
  Samples samples = {std::string(3 << 20, 'z'), ""};
  std::mt19937 engine(42);
  std::size_t total = samples[0].size();
  // Counts payload bytes only, so the content ends up somewhat over 7 MiB once the lengths and
  // magic are added.
  while (total < (7u << 20)) {
    const std::size_t size = engine() % 200000;
    samples.push_back(random_bytes(size, engine()));
    total += size;
  }
  samples.push_back("");
  const std::string content = log_content(samples);
  std::vector<std::size_t> cuts;
  // The offsets run 1000003, 2500010, 4000017 and so on. The first two fall inside the 3 MiB run
  // of 'z', so a single payload is spread over three frames.
  for (std::size_t cut = 1000003; cut < content.size(); cut += 1500007) {
    cuts.push_back(cut);
  }
  // Guards the test's own setup: if the sizes above were lowered, the log might no longer span
  // several frames.
  ASSERT_GE(cuts.size(), 3u);
  EXPECT_EQ(read_log(zstd_frames(content, cuts, 1)), samples);
}

// ---- read_state_dictionary_file ----

using ReadStateDictionaryFileTest = FileTest;

TEST_F(ReadStateDictionaryFileTest, LoadsPackedAndRawDictionaries) {
  const std::string raw =
      Network::train_state_dictionary(tarnwick_test::training_samples(), 4096);
  // These four bytes open a zstd dictionary and differ from the frame magic, which is how the
  // reader can tell a raw dictionary from a packed one.
  ASSERT_EQ(raw.substr(0, 4), "\x37\xA4\x30\xEC");
  const std::string packed = Network::compress_state_dictionary_file(raw);

  EXPECT_EQ(load_dictionary(packed), raw);
  EXPECT_EQ(Network::state_dictionary_id(load_dictionary(packed)),
            Network::state_dictionary_id(raw));
  // The same function takes the unpacked form and must hand it back as it is.
  EXPECT_EQ(load_dictionary(raw), raw);
}

TEST_F(ReadStateDictionaryFileTest, ReturnsFilesWithoutTheFrameMagicUnchanged) {
  // Files of one to three bytes that match the start of the frame magic are still returned as they
  // are, not reported as truncated. A skippable frame at the front has another magic, so the file
  // is not decompressed even though a real frame follows.
  std::vector<std::string> files = {
      "",
      "\x28",
      "\x28\xB5",
      "\x28\xB5\x2F",
      std::string("\x28\xB5\x2F\xFE\0\0\0", 7),
      skippable_frame("abc") + zstd_frame("abc"),
      random_bytes(100000, 3),
  };
  // One byte of the magic changed, followed by a valid frame's remainder.
  for (std::size_t position = 0; position < 4; ++position) {
    std::string bytes = zstd_frame("dictionary");
    // Flips the lowest bit of one magic byte, 28 becoming 29 for example, so that a reader
    // comparing fewer than all four bytes would try to decompress one of these files.
    bytes[position] = static_cast<char>(bytes[position] ^ 1);
    files.push_back(bytes);
  }
  for (const std::string& bytes : files) {
    // Shows just the first eight bytes, enough to identify a file without printing 100000 of them.
    SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 8)));
    EXPECT_EQ(load_dictionary(bytes), bytes);
  }
}

TEST_F(ReadStateDictionaryFileTest, JoinsTheContentOfEveryFrame) {
  EXPECT_EQ(load_dictionary(zstd_frame("abc") + zstd_frame("") +
                            zstd_frame(std::string(1, '\0'))),
            std::string("abc\0", 4));
  // After a real frame a skippable one adds nothing to the result; at the front of the file it
  // would have left the whole file unchanged.
  EXPECT_EQ(load_dictionary(zstd_frame("abc") + skippable_frame("def")), "abc");
}

TEST_F(ReadStateDictionaryFileTest, EveryCutOfAPackedFileIsTruncated) {
  const std::string packed = Network::compress_state_dictionary_file(
      Network::train_state_dictionary(tarnwick_test::training_samples(), 1024));
  // From the frame magic alone up to all but the last byte.
  for (std::size_t size = 4; size < packed.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(error_of([&] { load_dictionary(packed.substr(0, size)); }),
              "truncated zstd dictionary file");
  }
}

TEST_F(ReadStateDictionaryFileTest, PackedFileThatIsNotZstdFails) {
  const std::string packed = zstd_frame(random_bytes(5000, 5), 22);
  const std::string truncated = "truncated zstd dictionary file";
  // Once a file starts with the frame magic, all of it must be zstd frames. A raw dictionary after
  // the frame is therefore a decoder error and not a second dictionary, and a lone frame magic
  // there is a frame cut short.
  const Failure cases[] = {
      {"reserved bit set", FRAME_MAGIC + std::string("\x08\0\0\0\0\0", 6), ""},
      {"header never ends", FRAME_MAGIC + "\xFF\xFF", truncated},
      {"garbage block", FRAME_MAGIC + std::string("\x20\x10\xFF\xFF\xFF", 5),
       ""},
      {"stray byte after the frame", packed + "x", ""},
      {"raw dictionary after the frame", packed + "\x37\xA4\x30\xEC", ""},
      {"frame magic after the frame", packed + FRAME_MAGIC, truncated},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { load_dictionary(c.bytes); }),
              expected_message(c, "dictionary file"));
  }
}

}  // namespace

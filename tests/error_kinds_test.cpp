// Every failure as each API reports it. The failures that the C API gives a
// status of their own, and some that it reports as TARNWICK_ERROR, are held
// to error_statuses.txt, which the C# binding's test reads too: the C++
// kind and message, the C status and message. Beside them, a kind for each
// message that the headers list, as their tables give it.

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "network/error.h"
#include "network/state_packets.h"
#include "network/state_samples.h"
#include "network/state_streams.h"
#include "network/support/zstd_error.h"
#include "network/tarnwick.h"
#include "tests/support/c_handles.h"
#include "tests/support/sample_buffer.h"
#include "tests/support/samples.h"
#include "tests/support/scratch.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::CompressorFree;
using tarnwick_test::DecompressorFree;
using tarnwick_test::DictionaryFree;
using tarnwick_test::ReaderFree;
using tarnwick_test::ReceiverFree;
using tarnwick_test::SenderFree;

using Network::ErrorKind;

// What a call threw: a Network::Error's kind and message. Anything else it
// throws fails the test that runs it.
struct Thrown {
  // The kind is value-initialised, so with threw false it holds whatever kind has the value zero.
  // It means something only once threw is true, which is why the tests check threw beside it.
  bool threw = false;
  ErrorKind kind{};
  std::string message;
};

// Runs the call and turns a Network::Error into a value that the test can compare. The catch names
// that type alone, so another exception passes through to GoogleTest. A call that returns normally
// gives a default Thrown, with threw false and an empty message.
template <typename Call>
Thrown thrown_by(Call&& call) {
  try {
    call();
  } catch (const Network::Error& error) {
    return {true, error.kind(), error.what()};
  }
  return {};
}

// A line of error_statuses.txt.
struct Row {
  // Four words without blanks, then a message that may hold blanks and runs to the end of the
  // line. A kind of "-" marks a case where the C++ call does not throw; the message then describes
  // the C side alone.
  std::string name;
  std::string kind;
  std::string c_status;
  std::string csharp_status;
  std::string message;
};

// Reads the table afresh on each call. A file that cannot be opened is reported by EXPECT_TRUE,
// since ASSERT_TRUE cannot be used in a function that returns a value; the loop then reads nothing
// and the caller gets no rows.
std::vector<Row> status_table() {
  std::ifstream file(TARNWICK_ERROR_STATUSES);
  EXPECT_TRUE(file) << TARNWICK_ERROR_STATUSES;
  std::vector<Row> rows;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Row row;
    // The trailing std::ws eats the blanks after the fourth word. Without it getline would start
    // the message with the separating space and no comparison with a real message would match. A
    // line "x FileAccess TARNWICK_ERROR Error could not open" gives the message "could not open".
    words >> row.name >> row.kind >> row.c_status >> row.csharp_status >>
        std::ws;
    std::getline(words, row.message);
    rows.push_back(row);
  }
  return rows;
}

// Turns a status into the spelling that the table uses, so that a mismatch prints names and not
// numbers. A value outside the switch becomes, for example, "status 42"; its space keeps it from
// matching a status in the table, which is read as a single word.
std::string status_name(tarnwick_status status) {
  switch (status) {
    case TARNWICK_OK:
      return "TARNWICK_OK";
    case TARNWICK_END:
      return "TARNWICK_END";
    case TARNWICK_ERROR:
      return "TARNWICK_ERROR";
    case TARNWICK_BUFFER_TOO_SMALL:
      return "TARNWICK_BUFFER_TOO_SMALL";
    case TARNWICK_OUT_OF_MEMORY:
      return "TARNWICK_OUT_OF_MEMORY";
    case TARNWICK_INVALID_ARGUMENT:
      return "TARNWICK_INVALID_ARGUMENT";
    case TARNWICK_UNKNOWN_BASELINE:
      return "TARNWICK_UNKNOWN_BASELINE";
    case TARNWICK_WRONG_DICTIONARY:
      return "TARNWICK_WRONG_DICTIONARY";
    case TARNWICK_STALE_PACKET:
      return "TARNWICK_STALE_PACKET";
  }
  return "status " + std::to_string(static_cast<int>(status));
}

// Replaces the first occurrence of from and no later one. Text without it comes back unchanged, so
// this can be applied to a message that has no placeholder.
std::string replaced(std::string text, const std::string& from,
                     const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The limit given to the decompressors and receivers that should accept the test states, and the
// size of the output buffers for C calls that must fail, or succeed, for a reason other than a
// short buffer.
constexpr std::size_t MAX_STATE = 4096;

// Both APIs over one dictionary, with the states and packets that the cases
// of the table fail on.
class ErrorStatuses : public ::testing::Test {
 protected:
  // A case, both ways: the C++ call, and the C call that returns its status.
  struct Case {
    // The two run one after the other, C++ first. The C function must leave its failure as the
    // last error, because the test reads tarnwick_last_error() after it returns; cleanup inside
    // it, by a free call or a unique_ptr, therefore relies on the free functions leaving that
    // message alone.
    std::function<void()> cpp;
    std::function<tarnwick_status()> c;
  };

  // Makes the C handles once the C++ members exist, from the same dictionary bytes and level. Each
  // handle goes into its owner straight after its check, so if a later ASSERT_EQ leaves this
  // function the earlier ones are still freed. A fatal failure here also keeps GoogleTest from
  // running the test body.
  void SetUp() override {
    tarnwick_dictionary* dictionary = nullptr;
    ASSERT_EQ(
        tarnwick_dictionary_create(raw_.data(), raw_.size(), 3, &dictionary),
        TARNWICK_OK);
    c_dictionary_.reset(dictionary);
    tarnwick_compressor* compressor = nullptr;
    ASSERT_EQ(tarnwick_compressor_create(dictionary, &compressor), TARNWICK_OK);
    c_compressor_.reset(compressor);
    tarnwick_decompressor* decompressor = nullptr;
    ASSERT_EQ(
        tarnwick_decompressor_create(dictionary, MAX_STATE, &decompressor),
        TARNWICK_OK);
    c_decompressor_.reset(decompressor);
    tarnwick_decompressor* small = nullptr;
    // A limit of 8 bytes, matching the C++ decompressor that the packet-too-large case builds for
    // itself.
    ASSERT_EQ(tarnwick_decompressor_create(dictionary, 8, &small), TARNWICK_OK);
    c_small_decompressor_.reset(small);
    tarnwick_stream_sender* sender = nullptr;
    ASSERT_EQ(tarnwick_stream_sender_create(dictionary, 64, &sender),
              TARNWICK_OK);
    c_sender_.reset(sender);
    tarnwick_stream_receiver* receiver = nullptr;
    ASSERT_EQ(
        tarnwick_stream_receiver_create(dictionary, MAX_STATE, 64, &receiver),
        TARNWICK_OK);
    c_receiver_.reset(receiver);
    tarnwick_test::write_file(empty_log_, "");
  }

  // Every case of the table, by name.
  std::map<std::string, Case> cases() {
    std::map<std::string, Case> all;
    const std::string& state = states_[1];
    const std::string& baseline = states_[0];
    // Declared with auto& to keep the array type: sizeof out is then 4, the room that the buffer
    // cases pass. A plain auto would make it a pointer, and sizeof would give the pointer's size.
    auto& out = out_;
    std::size_t& size = size_;
    std::uint64_t& sequence = sequence_;
    all["compress-buffer"] = {
        [&] { compressor_.compress(state, out, sizeof out); },
        [&] {
          return tarnwick_compress(c_compressor_.get(), state.data(),
                                   state.size(), out, sizeof out, &size);
        }};
    all["compress-delta-buffer"] = {
        [&] { compressor_.compress_delta(state, baseline, out, sizeof out); },
        [&] {
          return tarnwick_compress_delta(
              c_compressor_.get(), state.data(), state.size(), baseline.data(),
              baseline.size(), out, sizeof out, &size);
        }};
    all["decompress-buffer"] = {
        [&] { decompressor_.decompress(plain_, out, sizeof out); },
        [&] {
          return tarnwick_decompress(c_decompressor_.get(), plain_.data(),
                                     plain_.size(), out, sizeof out, &size);
        }};
    all["decompress-delta-buffer"] = {
        [&] {
          decompressor_.decompress_delta(delta_, baseline, out, sizeof out);
        },
        [&] {
          return tarnwick_decompress_delta(
              c_decompressor_.get(), delta_.data(), delta_.size(),
              baseline.data(), baseline.size(), out, sizeof out, &size);
        }};
    all["stream-send-buffer"] = {
        [&] {
          // The C++ sender reports a short buffer by returning 0 and not by throwing, so the check
          // is made here and the case fits a table kind of "-". The C call has a status and a
          // message for the same event.
          Network::StateStreamSender sender(dictionary_);
          EXPECT_EQ(sender.send(state, out, sizeof out), 0U);
        },
        [&] {
          return tarnwick_stream_send(c_sender_.get(), state.data(),
                                      state.size(), out, sizeof out, &size);
        }};
    all["stream-receive-buffer"] = {
        [&] {
          // The C side shares c_receiver_ with the unknown-baseline and truncated-header cases,
          // and the order of the table's lines decides which runs first. A receive that fails for
          // want of room must therefore not count state 0 as decoded, or the unknown-baseline case
          // would find its baseline.
          Network::StateStreamReceiver receiver(dictionary_, MAX_STATE);
          receiver.receive(stream_[0], out, sizeof out, sequence);
        },
        [&] {
          return tarnwick_stream_receive(c_receiver_.get(), stream_[0].data(),
                                         stream_[0].size(), out, sizeof out,
                                         &size, &sequence);
        }};
    // The second packet is a delta against the first, which neither
    // receiver has decoded.
    all["stream-unknown-baseline"] = {
        [&] {
          Network::StateStreamReceiver receiver(dictionary_, MAX_STATE);
          receiver.receive(stream_[1]);
        },
        [&] {
          // A buffer of the full limit, so that the missing baseline is what the call fails on and
          // not the room.
          std::string decoded(MAX_STATE, '\0');
          return tarnwick_stream_receive(c_receiver_.get(), stream_[1].data(),
                                         stream_[1].size(), decoded.data(),
                                         decoded.size(), &size, &sequence);
        }};
    all["stream-truncated-header"] = {
        [&] {
          Network::StateStreamReceiver receiver(dictionary_, MAX_STATE);
          // One byte of a good packet, which ends before its header does. The C call below gets
          // the same effect by passing the whole packet's address with a size of 1.
          receiver.receive(stream_[0].substr(0, 1));
        },
        [&] {
          std::string decoded(MAX_STATE, '\0');
          return tarnwick_stream_receive(c_receiver_.get(), stream_[0].data(),
                                         1, decoded.data(), decoded.size(),
                                         &size, &sequence);
        }};
    // A plain packet names its dictionary; this receiver holds none.
    all["stream-another-dictionary"] = {
        [&] {
          const Network::StatePacketDictionary none("");
          Network::StateStreamReceiver receiver(none, MAX_STATE);
          receiver.receive(stream_[0]);
        },
        [&] {
          tarnwick_dictionary* none = nullptr;
          tarnwick_stream_receiver* other = nullptr;
          // A failed setup is reported with ADD_FAILURE because the ASSERT macros return without a
          // value, which a function returning a status does not allow.
          if (tarnwick_dictionary_create(nullptr, 0, 3, &none) != TARNWICK_OK ||
              tarnwick_stream_receiver_create(none, MAX_STATE, 64, &other) !=
                  TARNWICK_OK) {
            ADD_FAILURE() << tarnwick_last_error();
          }
          // Freed before the receiver is used, so the case also relies on a receiver working on
          // after its dictionary's handle is gone.
          tarnwick_dictionary_free(none);
          const std::unique_ptr<tarnwick_stream_receiver, ReceiverFree> owned(
              other);
          std::string decoded(MAX_STATE, '\0');
          return tarnwick_stream_receive(owned.get(), stream_[0].data(),
                                         stream_[0].size(), decoded.data(),
                                         decoded.size(), &size, &sequence);
        }};
    // The delta packet of state 1 after the plain packet of a state 8192
    // newer than it, each to a receiver of its own.
    all["stream-stale-packet"] = {
        [&] {
          Network::StateStreamReceiver receiver(dictionary_, MAX_STATE);
          // This receive has to succeed: it moves the receiver on to state 8193, which makes state
          // 1, sent next, 8192 behind. On the C side the same step is checked for TARNWICK_OK, as
          // a failure there would leave nothing for the second packet to be stale against.
          receiver.receive(far_plain_);
          receiver.receive(stream_[1]);
        },
        [&] {
          tarnwick_stream_receiver* made = nullptr;
          EXPECT_EQ(tarnwick_stream_receiver_create(c_dictionary_.get(),
                                                    MAX_STATE, 64, &made),
                    TARNWICK_OK);
          const std::unique_ptr<tarnwick_stream_receiver, ReceiverFree>
              receiver(made);
          std::string decoded(MAX_STATE, '\0');
          EXPECT_EQ(tarnwick_stream_receive(receiver.get(), far_plain_.data(),
                                            far_plain_.size(), decoded.data(),
                                            decoded.size(), &size, &sequence),
                    TARNWICK_OK);
          return tarnwick_stream_receive(receiver.get(), stream_[1].data(),
                                         stream_[1].size(), decoded.data(),
                                         decoded.size(), &size, &sequence);
        }};
    all["packet-too-large"] = {
        [&] {
          Network::StatePacketDecompressor(dictionary_, 8).decompress(plain_);
        },
        [&] {
          // As large as the decompressor's limit, so a state that the limit admits would fit here
          // too.
          char decoded[8];
          return tarnwick_decompress(c_small_decompressor_.get(), plain_.data(),
                                     plain_.size(), decoded, sizeof decoded,
                                     &size);
        }};
    all["level-out-of-range"] = {
        [&] { Network::StatePacketDictionary(raw_, 100); },
        [&] {
          tarnwick_dictionary* made = nullptr;
          const tarnwick_status status =
              tarnwick_dictionary_create(raw_.data(), raw_.size(), 100, &made);
          // Called on the failure path as well, so that a creation that unexpectedly succeeds does
          // not leak its dictionary.
          tarnwick_dictionary_free(made);
          return status;
        }};
    all["missing-dictionary-file"] = {
        [&] { Network::read_state_dictionary_file(missing_); },
        [&] {
          // The expected message names the path, and the table can hold only a placeholder for it
          // because the directory is a temporary one. The test puts missing_ in its place.
          tarnwick_dictionary* made = nullptr;
          const tarnwick_status status =
              tarnwick_dictionary_load(missing_.c_str(), 3, &made);
          tarnwick_dictionary_free(made);
          return status;
        }};
    all["empty-log"] = {
        [&] {
          // Opening an empty log succeeds in C++; the failure comes from the first next(), which
          // looks for the magic.
          Network::StateSampleReader reader(empty_log_);
          std::string_view sample;
          reader.next(sample);
        },
        [&] {
          tarnwick_reader* opened = nullptr;
          const tarnwick_status status =
              tarnwick_reader_open(empty_log_.c_str(), &opened);
          // An error from opening is returned as the case's result, and then there is no reader to
          // own. Otherwise the status comes from the first read, as in the C++ call.
          if (status != TARNWICK_OK) return status;
          const std::unique_ptr<tarnwick_reader, ReaderFree> reader(opened);
          const void* sample = nullptr;
          return tarnwick_reader_next(reader.get(), &sample, &size);
        }};
    return all;
  }

  // What the cases write into, which outlives the cases() that made them.
  char out_[4] = {};
  std::size_t size_ = 0;
  std::uint64_t sequence_ = 0;
  // Members are initialised in the order of their declaration, and many here use earlier ones: the
  // paths need dir_, the codecs need dictionary_, and the packets need states_ and the compressor.
  // Moving one above what it uses would read an object not yet constructed.
  tarnwick_test::TempDir dir_;
  // No test creates this file, which is what the missing-dictionary-file case depends on.
  const std::string missing_ = dir_.file("none.dict");
  const std::string empty_log_ = dir_.file("empty.log");
  const std::string& raw_ = tarnwick_test::trained_test_dictionary();
  const std::vector<std::string> states_ = tarnwick_test::world_states(2, 3);
  // The level is 3, as in SetUp, so both APIs work from the same bytes and settings.
  const Network::StatePacketDictionary dictionary_{raw_, 3};
  Network::StatePacketCompressor compressor_{dictionary_};
  Network::StatePacketDecompressor decompressor_{dictionary_, MAX_STATE};
  const std::string plain_ = compressor_.compress(states_[1]);
  // State 1 against state 0. The decompress-delta case hands back the same state 0 as its
  // baseline, leaving the short buffer as the reason to fail.
  const std::string delta_ = compressor_.compress_delta(states_[1], states_[0]);
  const std::vector<std::string> stream_ = [this] {
    Network::StateStreamSender sender(dictionary_);
    std::vector<std::string> packets{sender.send(states_[0])};
    // The acknowledgement between the two sends is what lets the second be a delta against state
    // 0. Without it the sender would have no state known to the peer, and the packet would be a
    // plain one that needs no baseline.
    sender.acknowledge(0);
    packets.push_back(sender.send(states_[1]));
    return packets;
  }();
  // The plain packet of state 1 + 8192 of a stream never acknowledged.
  const std::string far_plain_ = [this] {
    Network::StateStreamSender sender(dictionary_);
    std::string packet;
    // The count starts at 0, so i runs from 0 to 8193 and makes 8194 sends. The last packet is
    // that of state 8193, exactly 8192 after the state 1 that stream_[1] carries.
    for (int i = 0; i <= 1 + 8192; ++i) sender.send(states_[1], packet);
    return packet;
  }();
  // Declared before the handles made from it, so it is destroyed after them.
  std::unique_ptr<tarnwick_dictionary, DictionaryFree> c_dictionary_;
  std::unique_ptr<tarnwick_compressor, CompressorFree> c_compressor_;
  std::unique_ptr<tarnwick_decompressor, DecompressorFree> c_decompressor_;
  std::unique_ptr<tarnwick_decompressor, DecompressorFree>
      c_small_decompressor_;
  std::unique_ptr<tarnwick_stream_sender, SenderFree> c_sender_;
  std::unique_ptr<tarnwick_stream_receiver, ReceiverFree> c_receiver_;
};

// Walks the table and not the map, so the table decides the order. Comparing the counts catches a
// case that no line names, and the lookup catches a line that names no case.
TEST_F(ErrorStatuses, EachCaseFailsInCppAndCAsTheTableSays) {
  ASSERT_TRUE(Network::read_state_stream_header(stream_[1]).delta())
      << "the second stream packet must be a delta to name a baseline";
  const std::vector<Row> rows = status_table();
  std::map<std::string, Case> all = cases();
  EXPECT_EQ(rows.size(), all.size()) << "a case without its line, or a line "
                                        "without its case";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto found = all.find(row.name);
    // Fatal, because the lines below dereference found.
    ASSERT_NE(found, all.end()) << "no such case";
    // The placeholder stands for missing_ alone; a line for another case that needs a path would
    // need its own replacement here.
    const std::string message = replaced(row.message, "{path}", missing_);

    const Thrown cpp = thrown_by(found->second.cpp);
    // With no exception there is no C++ kind or message to compare. The row's message is still
    // held against the C API below.
    if (row.kind == "-") {
      EXPECT_FALSE(cpp.threw) << cpp.message;
    } else {
      EXPECT_TRUE(cpp.threw);
      EXPECT_EQ(Network::error_kind_name(cpp.kind), row.kind);
      EXPECT_EQ(cpp.message, message);
    }

    EXPECT_EQ(status_name(found->second.c()), row.c_status);
    // Read after the C function has returned and before another C call, since it reports the most
    // recent failure.
    EXPECT_EQ(std::string(tarnwick_last_error()), message);
  }
}

// The C API's status is the kind's for every kind: two kinds have statuses
// of their own, and every other is TARNWICK_ERROR, zstd running out of
// memory included (TARNWICK_OUT_OF_MEMORY is the standard library's).
// A buffer that does not fit, and the three refusals of a stream packet that
// a receiver's caller acts on (wait for the sender, check the peers'
// dictionaries, drop the datagram), each have a status of their own; every
// other kind is TARNWICK_ERROR.
TEST_F(ErrorStatuses, OnlyTheBufferAndStreamRefusalsHaveStatusesOfTheirOwn) {
  const std::vector<Row> rows = status_table();
  for (const Row& row : rows) {
    // These lines have no C++ kind to derive a status from, so the rule does not apply to them.
    if (row.kind == "-") continue;
    const bool own = row.kind == "BufferTooSmall" ||
                     row.kind == "UnknownBaseline" ||
                     row.kind == "WrongDictionary" || row.kind == "StalePacket";
    // Checks the table's text and calls neither API. Both sides are booleans that must agree:
    // FileAccess makes own false, so the status must be TARNWICK_ERROR, while StalePacket makes
    // own true, so it must be something else. The next line holds the C# column to the same rule.
    EXPECT_EQ(row.c_status == "TARNWICK_ERROR", !own) << row.name;
    EXPECT_EQ(row.csharp_status == "Error", !own) << row.name;
  }
}

// The list is written by hand, so a new kind is covered here once it is added to it.
TEST(ErrorKind, NamesEveryKindAsWritten) {
  const std::vector<std::pair<ErrorKind, std::string>> kinds = {
      {ErrorKind::BufferTooSmall, "BufferTooSmall"},
      {ErrorKind::UnknownBaseline, "UnknownBaseline"},
      {ErrorKind::CorruptPacket, "CorruptPacket"},
      {ErrorKind::CorruptLog, "CorruptLog"},
      {ErrorKind::FileAccess, "FileAccess"},
      {ErrorKind::SizeOutOfRange, "SizeOutOfRange"},
      {ErrorKind::OutOfMemory, "OutOfMemory"},
      {ErrorKind::InvalidArgument, "InvalidArgument"},
      {ErrorKind::DictionaryRefused, "DictionaryRefused"},
      {ErrorKind::TrainingFailed, "TrainingFailed"},
      {ErrorKind::CompressionFailed, "CompressionFailed"},
      {ErrorKind::WrongDictionary, "WrongDictionary"},
      {ErrorKind::StalePacket, "StalePacket"},
  };
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(Network::error_kind_name(kind), name);
  }
  // A value that is no listed kind must still give a printable name.
  EXPECT_STREQ(Network::error_kind_name(static_cast<ErrorKind>(200)),
               "Unknown");
}

TEST(ErrorKind, IsARuntimeErrorWithItsMessage) {
  // Caught as std::runtime_error to show that callers who know nothing of Network::Error can
  // handle it. If the type did not derive from it, the exception would escape this handler and
  // fail the test.
  try {
    throw Network::Error(ErrorKind::CorruptLog, std::string("bad log"));
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "bad log");
    // The cast shows that the kind is still reachable through the base reference. It gives null if
    // the object is of another type, hence the fatal check before it is used.
    const auto* typed = dynamic_cast<const Network::Error*>(&error);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->kind(), ErrorKind::CorruptLog);
  }
}

// A message of each form that the headers list, with the kind that their
// tables give it: the whole message, or its fixed start where zstd's error
// name, a path or strerror's text follows.
struct KindCase {
  std::string name;
  // Given a directory made for this case alone, so cases can reuse names such as in.log without
  // seeing each other's files.
  std::function<void(const tarnwick_test::TempDir&)> call;
  ErrorKind kind;
  std::string message;
  // False asks for the whole message; true asks for the start and for something after it.
  bool prefix = false;
};

// The explicit length keeps the zero byte that ends the magic. Built from the literal alone, the
// string would stop at that byte and hold 5 bytes, not 6.
std::string log_content(const std::string& records) {
  return std::string("MSMP1\0", 6) + records;
}

std::vector<KindCase> kind_cases() {
  using Network::StatePacketDictionary;
  // Returns a function that writes the bytes to a file and reads them back as a log. The bytes are
  // captured by value because the function runs after kind_cases() has returned.
  const auto read_log = [](const std::string& bytes) {
    return [bytes](const tarnwick_test::TempDir& dir) {
      tarnwick_test::write_file(dir.file("in.log"), bytes);
      Network::read_state_sample_file(dir.file("in.log"));
    };
  };
  const auto read_dictionary = [](const std::string& bytes) {
    return [bytes](const tarnwick_test::TempDir& dir) {
      tarnwick_test::write_file(dir.file("in.dict"), bytes);
      Network::read_state_dictionary_file(dir.file("in.dict"));
    };
  };
  const std::vector<std::string> samples = tarnwick_test::training_samples();
  const std::vector<std::string> tiny = {"ab", "cd", "ef"};
  // Two samples, both empty: the list is not empty, so training must get past its check for no
  // samples and fail on having no content.
  const std::vector<std::string> empties = {"", ""};
  // A dictionary in zstd's format (its magic, then an id) whose tables are
  // not tables.
  const std::string refused = std::string("\x37\xA4\x30\xEC", 4) +
                              "\x01\x02\x03\x04" + std::string(64, '\xFF');
  return {
      {"missing file",
       [](const tarnwick_test::TempDir& dir) {
         Network::read_file_bytes(dir.file("none"));
       },
       ErrorKind::FileAccess, "could not open file: ", true},
      {"directory read as a file",
       [](const tarnwick_test::TempDir& dir) {
         // The expected message is that of a failed read, not a failed open: the path can be
         // opened, and only reading from it fails.
         Network::read_file_bytes(dir.path());
       },
       ErrorKind::FileAccess, "could not read file: ", true},
      {"log in a missing directory",
       [](const tarnwick_test::TempDir& dir) {
         Network::StateSampleWriter writer(dir.file("none/out.log"), 0);
       },
       ErrorKind::FileAccess, "could not open state sample log: ", true},
      {"log that is not zstd", read_log(log_content("")), ErrorKind::CorruptLog,
       "zstd sample file decompression failed: ", true},
      {"log cut inside its frame",
       read_log(tarnwick_test::unended_zstd_frame(log_content(""))),
       ErrorKind::CorruptLog, "truncated zstd sample file"},
      {"empty log", read_log(""), ErrorKind::CorruptLog,
       "bad state sample file magic"},
      {"record cut short",
       read_log(tarnwick_test::zstd_frame(log_content(std::string("\0\0", 2)))),
       ErrorKind::CorruptLog, "truncated state sample record"},
      {"recovery onto its input",
       [](const tarnwick_test::TempDir& dir) {
         // The content is no log either, yet the refusal expected is the one about the paths, so
         // they must be compared before the content is judged.
         tarnwick_test::write_file(dir.file("in.log"), "x");
         Network::recover_state_sample_log(dir.file("in.log"),
                                           dir.file("in.log"));
       },
       ErrorKind::InvalidArgument, "output is the input file: ", true},
      {"recovery of an empty file",
       [](const tarnwick_test::TempDir& dir) {
         // Recovery has a message of its own for an empty file, unlike the reader, which reports
         // bad magic for the same bytes.
         tarnwick_test::write_file(dir.file("in.log"), "");
         Network::recover_state_sample_log(dir.file("in.log"),
                                           dir.file("out.log"));
       },
       ErrorKind::CorruptLog,
       "empty file (a writer that never flushed leaves one): no samples to "
       "recover"},
      {"training on no samples",
       [](const tarnwick_test::TempDir&) {
         Network::train_state_dictionary(std::vector<std::string>{}, 1024);
       },
       ErrorKind::TrainingFailed,
       "no samples available for dictionary training"},
      {"training for 0 bytes",
       [samples](const tarnwick_test::TempDir&) {
         // The samples are good ones, so the size of 0 is the sole reason to refuse.
         Network::train_state_dictionary(samples, 0);
       },
       ErrorKind::InvalidArgument, "dictionary size must be greater than zero"},
      {"training on empty samples",
       [empties](const tarnwick_test::TempDir&) {
         Network::train_state_dictionary(empties, 1024);
       },
       ErrorKind::TrainingFailed,
       "no non-empty samples available for dictionary training"},
      {"training that zstd refuses",
       [tiny](const tarnwick_test::TempDir&) {
         Network::train_state_dictionary(tiny, 1024);
       },
       ErrorKind::TrainingFailed, "zstd dictionary training failed: ", true},
      // The search throws again what its first candidate threw.
      {"tuned training that zstd refuses",
       [tiny](const tarnwick_test::TempDir&) {
         // The buffer is a temporary that lives until the end of the whole call, so the view into
         // it stays valid while training runs.
         Network::train_tuned_state_dictionary(
             tarnwick_test::buffer_of(tiny).view(), 1024, 3, 1);
       },
       ErrorKind::TrainingFailed, "zstd dictionary training failed: ", true},
      {"tuned training at level 100",
       [samples](const tarnwick_test::TempDir&) {
         Network::train_tuned_state_dictionary(
             tarnwick_test::buffer_of(samples).view(), 1024, 100, 1);
       },
       ErrorKind::InvalidArgument, "compression level out of range: 100"},
      {"dictionary file cut short",
       read_dictionary(
           tarnwick_test::zstd_frame(std::string(100, 'd')).substr(0, 8)),
       ErrorKind::CorruptLog, "truncated zstd dictionary file"},
      {"dictionary file that is not zstd",
       read_dictionary(std::string("\x28\xB5\x2F\xFD", 4) +
                       std::string(16, '\xFF')),
       ErrorKind::CorruptLog,
       "zstd dictionary file decompression failed: ", true},
      {"level out of range",
       [](const tarnwick_test::TempDir&) { StatePacketDictionary("", 100); },
       ErrorKind::InvalidArgument, "compression level out of range: 100"},
      {"dictionary that zstd refuses",
       [refused](const tarnwick_test::TempDir&) {
         // The magic at the front matters: by default zstd accepts bytes without it as raw
         // content, and then there would be no tables to refuse.
         StatePacketDictionary dictionary(refused, 3);
       },
       ErrorKind::DictionaryRefused,
       "could not digest state packet dictionary"},
      {"state too large for zstd",
       [](const tarnwick_test::TempDir&) {
         // Asks for the bound on a packet's size and compresses nothing, so the largest size_t can
         // be tried without a state of that size.
         Network::StatePacketCompressor::max_packet_size(
             std::numeric_limits<std::size_t>::max());
       },
       ErrorKind::SizeOutOfRange, "state packet compression failed: ", true},
      {"stream state too large for zstd",
       [](const tarnwick_test::TempDir&) {
         Network::StateStreamSender::max_packet_size(
             std::numeric_limits<std::size_t>::max());
       },
       ErrorKind::SizeOutOfRange, "state packet compression failed: ", true},
      {"empty packet",
       [](const tarnwick_test::TempDir&) {
         const StatePacketDictionary none("");
         // An empty packet holds no zstd frame. The message ends in zstd's own error name, so just
         // its start is fixed.
         Network::StatePacketDecompressor(none, 64).decompress("");
       },
       ErrorKind::CorruptPacket, "corrupt state packet: ", true},
      {"empty stream packet",
       [](const tarnwick_test::TempDir&) {
         Network::read_state_stream_header("");
       },
       ErrorKind::CorruptPacket,
       "corrupt state stream packet: truncated header"},
  };
}

TEST(ErrorKind, EachListedMessageHasTheKindItsHeaderGives) {
  for (const KindCase& test : kind_cases()) {
    SCOPED_TRACE(test.name);
    const tarnwick_test::TempDir dir;
    const Thrown thrown = thrown_by([&] { test.call(dir); });
    // Fatal, as there is no kind or message to compare otherwise; it ends the test, so the cases
    // after this one do not run.
    ASSERT_TRUE(thrown.threw);
    EXPECT_EQ(Network::error_kind_name(thrown.kind),
              std::string(Network::error_kind_name(test.kind)));
    if (test.prefix) {
      // substr stops at the end of a shorter message, so one that is too short fails the
      // comparison and does not throw.
      EXPECT_EQ(thrown.message.substr(0, test.message.size()), test.message)
          << thrown.message;
      // The detail must be there too. For "could not open file: ", which has 21 characters, a
      // message of exactly that text fails and one of 22 or more passes.
      EXPECT_GT(thrown.message.size(), test.message.size()) << thrown.message;
    } else {
      EXPECT_EQ(thrown.message, test.message);
    }
  }
}

// A reader that failed once fails the same way again, kind and all.
TEST(ErrorKind, AReaderFailsAgainWithTheSameKind) {
  const tarnwick_test::TempDir dir;
  tarnwick_test::write_file(dir.file("in.log"), "");
  // Constructed outside thrown_by: the empty file is accepted here and refused by next().
  Network::StateSampleReader reader(dir.file("in.log"));
  std::string_view sample;
  // The second round calls next() on the reader that has already failed. It must throw again and
  // not report an ordinary end of the log.
  for (int round = 0; round < 2; ++round) {
    const Thrown thrown = thrown_by([&] { reader.next(sample); });
    ASSERT_TRUE(thrown.threw) << round;
    EXPECT_EQ(thrown.kind, ErrorKind::CorruptLog) << round;
    EXPECT_EQ(thrown.message, "bad state sample file magic") << round;
  }
}

// zstd running out of memory is OutOfMemory wherever zstd reports it; its
// other codes keep the kind of the call that failed.
TEST(ErrorKind, ZstdRunningOutOfMemoryIsOutOfMemory) {
  // zstd's results carry an error as its code negated (zstd_errors.h).
  const auto result_of = [](ZSTD_ErrorCode code) {
    // Unsigned subtraction wraps, so a code of 20 becomes the largest size_t less 19.
    return static_cast<std::size_t>(0) - static_cast<std::size_t>(code);
  };
  const std::size_t memory = result_of(ZSTD_error_memory_allocation);
  const std::size_t corrupt = result_of(ZSTD_error_corruption_detected);
  // Checks that zstd reads the made-up results back as the intended codes; if it did not, the
  // comparisons below would prove nothing.
  ASSERT_EQ(ZSTD_getErrorCode(memory), ZSTD_error_memory_allocation);
  ASSERT_EQ(ZSTD_getErrorCode(corrupt), ZSTD_error_corruption_detected);
  // The fallback passed is CorruptLog in both calls, so the differing answers come from zstd's
  // code alone.
  EXPECT_EQ(Network::zstd_error_kind(memory, ErrorKind::CorruptLog),
            ErrorKind::OutOfMemory);
  EXPECT_EQ(Network::zstd_error_kind(corrupt, ErrorKind::CorruptLog),
            ErrorKind::CorruptLog);
}

}  // namespace

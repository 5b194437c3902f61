// tarnwick-stream-server and tarnwick-stream-client as a user runs them, over
// UDP on 127.0.0.1: several clients of their own loss and delay at once,
// every state each decoded held against the world made here again, the
// figures each program prints against those computed here, and the
// dictionary the server writes out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "examples/game_state_samples.h"
#include "network/state_samples.h"
#include "network/support/splitmix64.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

using tarnwick_test::TempDir;

constexpr std::uint64_t SEED = 7;  // the programs' default --seed

// A program run in the background, its standard output and error in files.
class Background {
 public:
  Background(const TempDir& directory, const std::string& name,
             const std::string& program, std::vector<std::string> argv)
      : out_path_(directory.file(name + ".out")),
        err_path_(directory.file(name + ".err")) {
    const int out = ::open(out_path_.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path_.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    TestProcess::Command command =
        TestProcess::command_for(program, std::move(argv));
    child_ = std::make_unique<TestProcess::Child>(
        command.program, std::move(command.argv),
        TestProcess::Streams{-1, out, err});
    ::close(out);
    ::close(err);
  }

  std::string out() const { return tarnwick_test::read_file(out_path_); }

  TestProcess::Result wait() {
    TestProcess::Result result = child_->wait();
    result.out = out();
    result.err = tarnwick_test::read_file(err_path_);
    return result;
  }

 private:
  std::string out_path_, err_path_;
  std::unique_ptr<TestProcess::Child> child_;
};

// The port in the server's "listening" line, once it has printed it; 0 when
// it did not within 20 seconds.
std::string listening_port(const Background& server) {
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)\n");
  for (int tries = 0; tries < 200; ++tries) {
    std::smatch match;
    const std::string out = server.out();
    if (std::regex_search(out, match, listening)) return match[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "0";
}

// The server's line for one client.
struct Sent {
  std::uint64_t states = 0, dropped = 0, deltas = 0, plain = 0;
  double mean = 0;
  std::uint64_t acknowledgements = 0;
};

// One client's line.
struct Received {
  std::string port;
  std::uint64_t arrived = 0, told = 0, dropped = 0, decoded = 0, deltas = 0,
                refused = 0;
};

std::map<std::string, Sent> server_lines(const std::string& out) {
  const std::regex line(
      "tarnwick-stream-server: 127\\.0\\.0\\.1:([0-9]+): sent ([0-9]+) "
      "states, dropped ([0-9]+), ([0-9]+) delta and ([0-9]+) plain, "
      "([0-9]+\\.[0-9]) bytes per packet, ([0-9]+) acknowledgements\n");
  std::map<std::string, Sent> lines;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end;
       ++it) {
    const std::smatch& match = *it;
    Sent& sent = lines[match[1]];
    sent.states = std::stoull(match[2]);
    sent.dropped = std::stoull(match[3]);
    sent.deltas = std::stoull(match[4]);
    sent.plain = std::stoull(match[5]);
    sent.mean = std::stod(match[6]);
    sent.acknowledgements = std::stoull(match[7]);
  }
  return lines;
}

bool client_line(const std::string& out, Received& received) {
  const std::regex line(
      "tarnwick-stream-client: 127\\.0\\.0\\.1:([0-9]+): received ([0-9]+) "
      "of ([0-9]+) states, dropped ([0-9]+), decoded ([0-9]+) \\(([0-9]+) "
      "delta\\), ([0-9]+) refused, [0-9]+\\.[0-9] bytes per packet, every "
      "state decoded equal to the server's\n");
  std::smatch match;
  if (!std::regex_match(out, match, line)) return false;
  received.port = match[1];
  received.arrived = std::stoull(match[2]);
  received.told = std::stoull(match[3]);
  received.dropped = std::stoull(match[4]);
  received.decoded = std::stoull(match[5]);
  received.deltas = std::stoull(match[6]);
  received.refused = std::stoull(match[7]);
  return true;
}

// The server's last line.
struct Summary {
  double seconds = 0;  // how long the states took to send
  std::uint64_t coded = 0, served = 0;
};

// The server's last line, after checking the figures that the test gave it.
Summary summary(const std::string& out, std::uint64_t states,
                std::uint64_t clients, std::uint64_t tick_ms) {
  const std::regex line(
      "\ntarnwick-stream-server: ([^\n]*), in ([0-9]+\\.[0-9]{2}) s, "
      "([0-9]+) packets coded for the ([0-9]+) served\n$");
  std::smatch match;
  Summary summary;
  if (!std::regex_search(out, match, line)) {
    ADD_FAILURE() << "no summary line in\n" << out;
    return summary;
  }
  EXPECT_EQ(match[1], std::to_string(states) + " states to " +
                          std::to_string(clients) +
                          (clients == 1 ? " client" : " clients") +
                          ", one every " + std::to_string(tick_ms) + " ms");
  summary.seconds = std::stod(match[2]);
  summary.coded = std::stoull(match[3]);
  summary.served = std::stoull(match[4]);
  // Every state coded at least once, and never more often than served.
  EXPECT_GE(summary.coded, states);
  EXPECT_LE(summary.coded, summary.served);
  // A tick apart, not all at once: a bound below, which no slow machine can
  // break.
  EXPECT_GE(summary.seconds, static_cast<double>(states * tick_ms) / 1000);
  return summary;
}

// How many of `draws` draws from SplitMix64(seed) fall below `percent`: the
// datagrams that a program seeded so drops.
std::uint64_t drops(std::uint64_t seed, std::uint64_t draws,
                    std::uint64_t percent) {
  Network::SplitMix64 random(seed);
  std::uint64_t dropped = 0;
  for (std::uint64_t i = 0; i < draws; ++i) {
    if (random.below(100) < percent) ++dropped;
  }
  return dropped;
}

std::vector<std::string> world_states(std::uint64_t count) {
  GameState::WorldStream world(SEED);
  std::vector<std::string> states;
  for (std::uint64_t i = 0; i < count; ++i) states.push_back(world.next());
  return states;
}

// What a client kept with --decoded: each record's sequence number, after
// checking that its state is the world's state of that number.
std::vector<std::uint64_t> decoded_sequences(
    const std::string& path, const std::vector<std::string>& world) {
  std::vector<std::uint64_t> sequences;
  Network::StateSampleReader reader(path);
  std::string_view record;
  while (reader.next(record)) {
    EXPECT_GE(record.size(), 8u);
    if (record.size() < 8) break;
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      sequence = sequence << 8 | static_cast<unsigned char>(record[i]);
    }
    EXPECT_LT(sequence, world.size());
    if (sequence >= world.size()) break;
    EXPECT_TRUE(record.substr(8) == world[sequence])
        << "state " << sequence << " decoded wrong";
    sequences.push_back(sequence);
  }
  return sequences;
}

// A client's link: what it drops of the states that arrive, how late its
// acknowledgements leave.
struct Link {
  std::uint64_t loss_percent;
  std::uint64_t delay_ms;
};

class StreamExampleTest : public testing::Test {
 protected:
  std::string server_path_ = TARNWICK_STREAM_SERVER;
  std::string client_path_ = TARNWICK_STREAM_CLIENT;
  TempDir directory_;
};

// Three clients at once, each over its own socket with its own loss and
// delay. Every state each decodes is the server's of that number, and every
// count either program prints agrees with the other's and with the drops
// computed here from the seeds.
TEST_F(StreamExampleTest, ServesThreeClientsOfTheirOwnLossAndDelay) {
  constexpr std::uint64_t STATES = 600, SERVER_LOSS = 10;
  const std::vector<Link> links = {{0, 0}, {20, 15}, {5, 40}};
  const std::string dictionary = directory_.file("written.dict");
  Background server(directory_, "server", server_path_,
                    {"tarnwick-stream-server", "--port=0", "--clients=3",
                     "--states=" + std::to_string(STATES),
                     "--loss=" + std::to_string(SERVER_LOSS), "--tick-ms=2",
                     "--write-dictionary=" + dictionary});
  const std::string port = listening_port(server);
  ASSERT_NE(port, "0") << server.wait().err;

  std::vector<std::unique_ptr<Background>> clients;
  for (std::size_t i = 0; i < links.size(); ++i) {
    std::vector<std::string> argv = {
        "tarnwick-stream-client", "--port=" + port,
        "--loss=" + std::to_string(links[i].loss_percent),
        "--delay-ms=" + std::to_string(links[i].delay_ms),
        "--decoded=" + directory_.file("decoded" + std::to_string(i))};
    // One of them with the file the server wrote, the others with the
    // dictionary they train themselves: the same one.
    if (i == 1) argv.push_back("--dictionary=" + dictionary);
    clients.push_back(std::make_unique<Background>(
        directory_, "client" + std::to_string(i), client_path_, argv));
  }
  std::vector<TestProcess::Result> results;
  for (auto& client : clients) results.push_back(client->wait());
  const TestProcess::Result served = server.wait();
  ASSERT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.err, "");
  const std::map<std::string, Sent> sent = server_lines(served.out);
  ASSERT_EQ(sent.size(), links.size()) << served.out;

  // Each client's drops at the server come from a seed of its own, given in
  // the order the hellos came: as a set, they are these.
  std::multiset<std::uint64_t> expected_drops, server_drops;
  for (std::uint64_t i = 0; i < links.size(); ++i) {
    expected_drops.insert(drops(SEED + 1 + i, STATES, SERVER_LOSS));
  }
  const std::vector<std::string> world = world_states(STATES);
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const TestProcess::Result& result = results[i];
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    Received received;
    ASSERT_TRUE(client_line(result.out, received)) << result.out;
    ASSERT_EQ(sent.count(received.port), 1u) << served.out;
    const Sent& to = sent.at(received.port);
    server_drops.insert(to.dropped);
    EXPECT_EQ(to.states, STATES);
    EXPECT_EQ(to.deltas + to.plain, STATES);
    EXPECT_EQ(received.told, STATES);
    EXPECT_EQ(received.arrived, to.states - to.dropped);
    EXPECT_EQ(received.dropped,
              drops(SEED + 1000, received.arrived, links[i].loss_percent));
    EXPECT_EQ(received.decoded + received.refused,
              received.arrived - received.dropped);
    // Acknowledged from the first states on: nearly all go against a
    // baseline, at either end.
    EXPECT_GT(received.deltas, received.decoded * 9 / 10);
    EXPECT_GT(to.deltas, STATES * 9 / 10);
    EXPECT_LE(received.deltas, to.deltas);
    // Those still held back when the stream ended never left.
    EXPECT_LE(to.acknowledgements, received.decoded);
    EXPECT_GT(to.acknowledgements, received.decoded * 8 / 10);

    const std::vector<std::uint64_t> sequences = decoded_sequences(
        directory_.file("decoded" + std::to_string(i)), world);
    EXPECT_EQ(sequences.size(), received.decoded);
    EXPECT_EQ(
        std::set<std::uint64_t>(sequences.begin(), sequences.end()).size(),
        sequences.size())
        << "a state decoded twice";
  }
  EXPECT_EQ(server_drops, expected_drops);
  const Summary last = summary(served.out, STATES, links.size(), 2);
  EXPECT_EQ(last.served, STATES * links.size());
  // Acknowledgements of their own, mostly of different states.
  EXPECT_GT(last.coded, STATES * 3 / 2);

  // The dictionary written out is the one the server named, in a file that
  // zstd alone decodes.
  const std::string file = tarnwick_test::read_file(dictionary);
  const unsigned long long raw_size =
      ZSTD_getFrameContentSize(file.data(), file.size());
  ASSERT_LT(raw_size, 1u << 20);
  std::string raw(raw_size, '\0');
  ASSERT_EQ(ZSTD_decompress(raw.data(), raw.size(), file.data(), file.size()),
            raw_size);
  EXPECT_NE(served.out.find("tarnwick-stream-server: dictionary " +
                            Network::state_dictionary_id(raw) + " (" +
                            std::to_string(raw.size()) +
                            " bytes), written to " + dictionary + "\n"),
            std::string::npos)
      << served.out;
}

// Clients of one link acknowledge the same states, and the server codes one
// packet for all those of one baseline; a client that joins while the states
// go out gets them under the server's numbers, from the state it joined at.
TEST_F(StreamExampleTest, CodesOncePerBaselineAndTakesAClientThatJoinsLate) {
  constexpr std::uint64_t STATES = 1500, CLIENTS = 4;
  Background server(
      directory_, "server", server_path_,
      {"tarnwick-stream-server", "--port=0",
       "--clients=" + std::to_string(CLIENTS),
       "--states=" + std::to_string(STATES), "--loss=0", "--tick-ms=2"});
  const std::string port = listening_port(server);
  ASSERT_NE(port, "0") << server.wait().err;
  std::vector<std::unique_ptr<Background>> clients;
  const auto start = [&](std::size_t i) {
    clients.push_back(std::make_unique<Background>(
        directory_, "client" + std::to_string(i), client_path_,
        std::vector<std::string>{
            "tarnwick-stream-client", "--port=" + port,
            "--decoded=" + directory_.file("decoded" + std::to_string(i))}));
  };
  for (std::size_t i = 0; i < CLIENTS; ++i) start(i);
  // Well inside the 3 seconds that the states take.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  start(CLIENTS);

  std::vector<TestProcess::Result> results;
  for (auto& client : clients) results.push_back(client->wait());
  const TestProcess::Result served = server.wait();
  ASSERT_EQ(served.status, 0) << served.err;
  const std::map<std::string, Sent> sent = server_lines(served.out);
  ASSERT_EQ(sent.size(), CLIENTS + 1) << served.out;
  std::uint64_t total = 0;
  for (const auto& [port_of, to] : sent) total += to.states;
  const Summary last = summary(served.out, STATES, CLIENTS + 1, 2);
  EXPECT_EQ(last.served, total);
  // Mostly one baseline a tick for all five.
  EXPECT_LT(last.coded * 2, last.served) << served.out;

  const std::vector<std::string> world = world_states(STATES);
  for (std::size_t i = 0; i <= CLIENTS; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    ASSERT_EQ(results[i].status, 0) << results[i].err;
    Received received;
    ASSERT_TRUE(client_line(results[i].out, received)) << results[i].out;
    ASSERT_EQ(sent.count(received.port), 1u);
    EXPECT_EQ(received.told, sent.at(received.port).states);
    EXPECT_EQ(received.arrived, received.told);
    const std::vector<std::uint64_t> sequences = decoded_sequences(
        directory_.file("decoded" + std::to_string(i)), world);
    EXPECT_EQ(sequences.size(), received.decoded);
    ASSERT_FALSE(sequences.empty());
    // Those that joined first get every state; the late one those from the
    // state it joined at, numbered as the world's.
    const std::uint64_t first =
        *std::min_element(sequences.begin(), sequences.end());
    if (i < CLIENTS) {
      EXPECT_EQ(received.told, STATES);
      EXPECT_EQ(first, 0u);
    } else {
      EXPECT_LT(received.told, STATES);
      EXPECT_EQ(first, STATES - received.told);
    }
  }
}

// At a tick of 1 ms the server still reads the acknowledgements between
// ticks (a wait rounded down to 0 ms would read none, and every packet
// would go plain).
TEST_F(StreamExampleTest, ReadsAcknowledgementsAtATickOfOneMillisecond) {
  Background server(directory_, "server", server_path_,
                    {"tarnwick-stream-server", "--port=0", "--states=400",
                     "--loss=0", "--tick-ms=1"});
  const std::string port = listening_port(server);
  ASSERT_NE(port, "0") << server.wait().err;
  const TestProcess::Result client = TestProcess::run(
      client_path_, {"tarnwick-stream-client", "--port=" + port});
  const TestProcess::Result served = server.wait();
  // A tick apart, not all at once, as a wait rounded down would send them.
  EXPECT_EQ(summary(served.out, 400, 1, 1).served, 400u);
  ASSERT_EQ(served.status, 0) << served.err;
  ASSERT_EQ(client.status, 0) << client.err;
  Received received;
  ASSERT_TRUE(client_line(client.out, received)) << client.out;
  const std::map<std::string, Sent> sent = server_lines(served.out);
  ASSERT_EQ(sent.count(received.port), 1u) << served.out;
  EXPECT_GT(sent.at(received.port).acknowledgements, 400u * 9 / 10);
  EXPECT_GT(sent.at(received.port).deltas, 400u * 9 / 10);
  EXPECT_EQ(received.decoded, 400u);
}

// A client whose dictionary differs is refused at its hello: it says so and
// fails, and the server, left without its client, fails too.
TEST_F(StreamExampleTest, RefusesAClientOfAnotherDictionary) {
  const std::string other = directory_.file("other.dict");
  tarnwick_test::write_file(
      other, Network::compress_state_dictionary_file(std::string(300, 'q')));
  Background server(directory_, "server", server_path_,
                    {"tarnwick-stream-server", "--port=0", "--states=10"});
  const std::string port = listening_port(server);
  ASSERT_NE(port, "0") << server.wait().err;
  const TestProcess::Result client = TestProcess::run(
      client_path_,
      {"tarnwick-stream-client", "--port=" + port, "--dictionary=" + other});
  EXPECT_EQ(client.status, 1);
  EXPECT_EQ(client.out, "");
  EXPECT_EQ(client.err,
            "tarnwick-stream-client: the server's dictionary differs\n");
  const TestProcess::Result served = server.wait();
  EXPECT_EQ(served.status, 1);
  EXPECT_NE(served.err.find(": its dictionary differs\n"), std::string::npos)
      << served.err;
  EXPECT_NE(served.err.find(
                "tarnwick-stream-server: 0 of 1 clients said hello within 10 "
                "seconds\n"),
            std::string::npos)
      << served.err;
}

}  // namespace

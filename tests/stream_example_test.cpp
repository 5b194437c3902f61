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

// Whether `line` is `pattern` exactly, where each '#' in the pattern stands
// for a number: digits, with `decimals` digits after a point when not 0.
// The numbers go to `numbers` in order.
bool matches(const std::string& line, const std::string& pattern,
             std::vector<std::string>& numbers, int decimals = 0) {
  numbers.clear();
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return at - from;
  };
  for (const char expected : pattern) {
    if (expected != '#') {
      if (at == line.size() || line[at] != expected) return false;
      ++at;
      continue;
    }
    const std::size_t from = at;
    if (digits() == 0) return false;
    if (at < line.size() && line[at] == '.' && decimals > 0) {
      ++at;
      if (digits() != static_cast<std::size_t>(decimals)) return false;
    }
    numbers.push_back(line.substr(from, at - from));
  }
  return at == line.size();
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = out.find('\n', from)) != std::string::npos;
       from = end + 1) {
    lines.push_back(out.substr(from, end - from));
  }
  if (from != out.size()) lines.push_back(out.substr(from));
  return lines;
}

// The port in the server's "listening" line, once it has printed it; 0 when
// it did not within 20 seconds.
std::string listening_port(const Background& server) {
  std::vector<std::string> numbers;
  for (int tries = 0; tries < 200; ++tries) {
    for (const std::string& line : lines_of(server.out())) {
      if (matches(line, "tarnwick-stream-server: listening on 127.0.0.1:#",
                  numbers)) {
        return numbers[0];
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "0";
}

// The server's line for one client.
struct Sent {
  std::uint64_t states = 0, dropped = 0, deltas = 0, patches = 0, plain = 0;
  double mean = 0;
  std::uint64_t acknowledgements = 0, plain_requests = 0;
};

// One client's line.
struct Received {
  std::string port;
  std::uint64_t arrived = 0, told = 0, dropped = 0, decoded = 0, deltas = 0,
                patches = 0, refused = 0, plain_requests = 0;
};

// The server's lines for its clients, by port.
std::map<std::string, Sent> server_lines(const std::string& out) {
  std::map<std::string, Sent> sent;
  std::vector<std::string> n;
  for (const std::string& line : lines_of(out)) {
    if (!matches(line,
                 "tarnwick-stream-server: 127.0.0.1:#: sent # states, "
                 "dropped #, # delta, # patch and # plain, # bytes per "
                 "packet, # acknowledgements, # plain requests",
                 n, 1)) {
      continue;
    }
    EXPECT_EQ(sent.count(n[0]), 0u) << "two lines for port " << n[0];
    Sent& to = sent[n[0]];
    to.states = std::stoull(n[1]);
    to.dropped = std::stoull(n[2]);
    to.deltas = std::stoull(n[3]);
    to.patches = std::stoull(n[4]);
    to.plain = std::stoull(n[5]);
    to.mean = std::stod(n[6]);
    to.acknowledgements = std::stoull(n[7]);
    to.plain_requests = std::stoull(n[8]);
  }
  return sent;
}

// The client's one line.
bool client_line(const std::string& out, Received& received) {
  const std::vector<std::string> lines = lines_of(out);
  std::vector<std::string> n;
  if (lines.size() != 1 || out.back() != '\n' ||
      !matches(lines[0],
               "tarnwick-stream-client: 127.0.0.1:#: received # of # states, "
               "dropped #, decoded # (# delta, # patch), # refused, # plain "
               "requests, # bytes per packet, every state decoded equal to "
               "the server's",
               n, 1)) {
    return false;
  }
  received.port = n[0];
  received.arrived = std::stoull(n[1]);
  received.told = std::stoull(n[2]);
  received.dropped = std::stoull(n[3]);
  received.decoded = std::stoull(n[4]);
  received.deltas = std::stoull(n[5]);
  received.patches = std::stoull(n[6]);
  received.refused = std::stoull(n[7]);
  received.plain_requests = std::stoull(n[8]);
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
  const std::vector<std::string> lines = lines_of(out);
  std::vector<std::string> n;
  Summary summary;
  const std::string pattern =
      std::string("tarnwick-stream-server: # states to # ") +
      (clients == 1 ? "client" : "clients") +
      ", one every # ms, in # s, # packets coded for the # served";
  if (lines.empty() || !matches(lines.back(), pattern, n, 2)) {
    ADD_FAILURE() << "no summary line in\n" << out;
    return summary;
  }
  EXPECT_EQ(n[0], std::to_string(states));
  EXPECT_EQ(n[1], std::to_string(clients));
  EXPECT_EQ(n[2], std::to_string(tick_ms));
  summary.seconds = std::stod(n[3]);
  summary.coded = std::stoull(n[4]);
  summary.served = std::stoull(n[5]);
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
    EXPECT_EQ(to.deltas + to.patches + to.plain, STATES);
    EXPECT_EQ(received.told, STATES);
    EXPECT_EQ(received.arrived, to.states - to.dropped);
    EXPECT_EQ(received.dropped,
              drops(SEED + 1000, received.arrived, links[i].loss_percent));
    EXPECT_EQ(received.decoded + received.refused,
              received.arrived - received.dropped);
    // Acknowledged from the first states on: nearly all go against a
    // baseline, at either end, and none is asked for plain.
    EXPECT_GT(received.deltas + received.patches, received.decoded * 9 / 10);
    EXPECT_GT(to.deltas + to.patches, STATES * 9 / 10);
    EXPECT_LE(received.deltas, to.deltas);
    EXPECT_LE(received.patches, to.patches);
    EXPECT_EQ(received.refused, 0u);
    EXPECT_EQ(received.plain_requests, 0u);
    EXPECT_EQ(to.plain_requests, 0u);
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
  // The first one says hello again and again while the server waits for the
  // others: still one client.
  start(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (std::size_t i = 1; i < CLIENTS; ++i) start(i);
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
  EXPECT_GT(sent.at(received.port).deltas + sent.at(received.port).patches,
            400u * 9 / 10);
  EXPECT_EQ(received.decoded, 400u);
}

// A client that restarts holds none of the states that the server codes its
// packets against: it refuses them, asks for a plain packet, and goes on
// from the plain packet that the server then sends, every state still the
// world's.
TEST_F(StreamExampleTest, AClientThatRestartsAsksForAPlainPacket) {
  constexpr std::uint64_t STATES = 600, RESTART = 200;
  Background server(
      directory_, "server", server_path_,
      {"tarnwick-stream-server", "--port=0",
       "--states=" + std::to_string(STATES), "--loss=0", "--tick-ms=2"});
  const std::string port = listening_port(server);
  ASSERT_NE(port, "0") << server.wait().err;
  const TestProcess::Result client = TestProcess::run(
      client_path_, {"tarnwick-stream-client", "--port=" + port,
                     "--delay-ms=10", "--restart-at=" + std::to_string(RESTART),
                     "--decoded=" + directory_.file("decoded")});
  const TestProcess::Result served = server.wait();
  ASSERT_EQ(served.status, 0) << served.err;
  ASSERT_EQ(client.status, 0) << client.err;
  Received received;
  ASSERT_TRUE(client_line(client.out, received)) << client.out;
  const std::map<std::string, Sent> sent = server_lines(served.out);
  ASSERT_EQ(sent.count(received.port), 1u) << served.out;
  const Sent& to = sent.at(received.port);

  EXPECT_EQ(received.arrived, STATES);
  // Refused until the plain packet asked for came, a round trip or so
  // later; without it, until the old baseline left the server's history,
  // 64 states later.
  EXPECT_GE(received.refused, 1u);
  EXPECT_LE(received.refused, 20u);
  EXPECT_EQ(received.decoded + received.refused, STATES);
  // Once, or again a round trip later; each one reached the server.
  EXPECT_GE(received.plain_requests, 1u);
  EXPECT_LE(received.plain_requests, 3u);
  EXPECT_EQ(to.plain_requests, received.plain_requests);
  // The first plain packet, and those until its acknowledgement came back.
  EXPECT_GE(to.plain, 2u);
  const std::vector<std::uint64_t> sequences =
      decoded_sequences(directory_.file("decoded"), world_states(STATES));
  EXPECT_EQ(sequences.size(), received.decoded);
  // Every state up to the restart, none of those refused after it, and the
  // rest to the last.
  ASSERT_FALSE(sequences.empty());
  EXPECT_EQ(sequences.back(), STATES - 1);
  for (std::uint64_t i = 0; i <= RESTART; ++i) {
    ASSERT_EQ(sequences[i], i);
  }
  EXPECT_EQ(sequences[RESTART + 1], RESTART + received.refused + 1);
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

// A client that drops every state it gets decodes nothing: it says so, not
// that every state it decoded was the server's, and fails.
TEST_F(StreamExampleTest, AClientThatDecodesNothingSaysSoAndFails) {
  Background server(directory_, "server", server_path_,
                    {"tarnwick-stream-server", "--port=0", "--states=3"});
  const std::string port = listening_port(server);
  ASSERT_NE(port, "0") << server.wait().err;
  const TestProcess::Result client = TestProcess::run(
      client_path_, {"tarnwick-stream-client", "--port=" + port, "--loss=99"});
  EXPECT_EQ(client.status, 1);
  EXPECT_NE(client.out.find(", decoded 0 ("), std::string::npos) << client.out;
  const std::string ending = "bytes per packet, nothing decoded\n";
  ASSERT_GE(client.out.size(), ending.size());
  EXPECT_EQ(client.out.substr(client.out.size() - ending.size()), ending);
  EXPECT_EQ(server.wait().status, 0);
}

}  // namespace

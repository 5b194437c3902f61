// State streams: StateStreamSender::send, with its choice of kind, against
// compress_delta at the same level plus one copy of the state;
// StateStreamReceiver::receive into a string of delta packets, and of the
// packets the sender chose, against decompress_delta plus one copy; and
// receive_view of delta packets against decompress_delta alone; on the delta
// pools of the packet benchmarks (64 B to 4 KiB, states that rarely change,
// change a little or change completely), each state acknowledged before the
// next is sent.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/packet_pools.h"
#include "bench/reporter.h"
#include "network/state_packets.h"
#include "network/state_streams.h"

namespace TarnwickBench {
namespace {

// The states of a delta pool back and forth, 1 to DELTA_STATES and back,
// so that every state is sent against a neighbour, one stream packet per
// sequence number from 1 to 16384: the back and forth divides 16384, so a
// delta or patch packet s + 16384, whose header keeps 14 bits of its number,
// is the same bytes as packet s, and a receiver that has decoded packet 0
// decodes these in a loop for ever. Every state is acknowledged before the
// next is sent. `chosen` holds the sender's packets, `deltas` the delta
// packets of the same states behind their stream headers.
struct StateStreamPool {
  static constexpr std::size_t PACKETS = 16384;
  const DeltaPool* states = nullptr;
  std::string first;  // sequence 0, plain
  std::vector<std::string> chosen;
  std::vector<std::string> deltas;
  double chosen_bytes = 0;
  double delta_bytes = 0;
  std::string error;
  const std::string& state(std::size_t sequence) const {
    const std::size_t turn = sequence % (2 * DELTA_STATES);
    return states
        ->states[1 +
                 (turn < DELTA_STATES ? turn : 2 * DELTA_STATES - 1 - turn)];
  }
};

// A sender at the dictionary's level, as the bare loops compress.
Network::StateStreamSender level_sender() {
  Network::StateStreamOptions options;
  options.delta_level = LEVEL;
  return Network::StateStreamSender(*dictionary().packets, options);
}

const StateStreamPool& state_stream_pool(Change change, std::size_t size) {
  static std::map<std::pair<Change, std::size_t>, StateStreamPool> made;
  StateStreamPool& p = made[{change, size}];
  if (p.states != nullptr) return p;
  p.states = &delta_pool(change, size);
  Network::StateStreamSender sender = level_sender();
  Network::StatePacketCompressor compressor(*dictionary().packets);
  Network::StateStreamReceiver receiver(*dictionary().packets, size);
  Network::StateStreamReceiver delta_receiver(*dictionary().packets, size);
  p.first = sender.send(p.state(0));
  sender.acknowledge(0);
  receiver.receive(p.first);
  delta_receiver.receive(p.first);
  for (std::size_t s = 1; s <= StateStreamPool::PACKETS; ++s) {
    p.chosen.push_back(sender.send(p.state(s)));
    sender.acknowledge(s);
    const char header[] = {static_cast<char>(0x40 | (s >> 8 & 0x3F)),
                           static_cast<char>(s & 0xFF), '\x01'};
    p.deltas.push_back(std::string(header, 3) +
                       compressor.compress_delta(p.state(s), p.state(s - 1)));
    p.chosen_bytes += static_cast<double>(p.chosen.back().size());
    p.delta_bytes += static_cast<double>(p.deltas.back().size());
    // States that change completely go plain, which carries its whole
    // number: those are sent, never received in a loop.
    if (change == Change::complete) continue;
    if (receiver.receive(p.chosen.back()).state != p.state(s) ||
        delta_receiver.receive(p.deltas.back()).state != p.state(s) ||
        Network::read_state_stream_header(p.chosen.back()).distance != 1) {
      p.error = "a state stream packet does not decode to its state";
    }
  }
  p.chosen_bytes /= StateStreamPool::PACKETS;
  p.delta_bytes /= StateStreamPool::PACKETS;
  return p;
}

void register_state_stream_pairs(Change change, std::size_t size) {
  const std::string suffix =
      std::string("/") + change_name(change) + "/" + std::to_string(size) + "B";
  const std::string send = "StateStreamSend" + suffix;
  const std::string bare_send = "CompressDeltaAndCopy" + suffix;
  const std::string receive = "StateStreamReceive" + suffix;
  const std::string receive_chosen = "StateStreamReceiveChosen" + suffix;
  const std::string bare_receive = "DecompressDeltaAndCopy" + suffix;
  const std::string receive_view = "StateStreamReceiveView" + suffix;
  const std::string bare_receive_view = "DecompressDeltaOfStateStream" + suffix;

  // The sender with its choice of kind, against today's delta at the same
  // level.
  benchmark::RegisterBenchmark(send.c_str(), [change,
                                              size](benchmark::State& state) {
    const StateStreamPool& p = state_stream_pool(change, size);
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    Network::StateStreamSender sender = level_sender();
    std::vector<char> packet(Network::StateStreamSender::max_packet_size(size));
    const auto one = [&](std::size_t i) {
      benchmark::DoNotOptimize(
          sender.send(p.state(i), packet.data(), packet.size()));
      sender.acknowledge(sender.next_sequence() - 1);
    };
    run(state, 2 * DELTA_STATES, one);
    report(state, p.chosen_bytes);
  });
  benchmark::RegisterBenchmark(
      bare_send.c_str(), [change, size](benchmark::State& state) {
        const StateStreamPool& p = state_stream_pool(change, size);
        Network::StatePacketCompressor compressor(*dictionary().packets);
        std::vector<char> packet(
            Network::StatePacketCompressor::max_packet_size(size));
        std::string kept(size, '\0');
        const auto one = [&](std::size_t i) {
          const std::string& sent = p.state(i + 1);
          benchmark::DoNotOptimize(compressor.compress_delta(
              sent, p.state(i), packet.data(), packet.size()));
          std::copy(sent.begin(), sent.end(), kept.begin());
          benchmark::DoNotOptimize(kept.data());
        };
        run(state, 2 * DELTA_STATES, one);
        report(state, p.delta_bytes - 3);
      });
  for (const char* metric : {"time", "cpu_time"}) {
    add_pair(send, bare_send, metric, 1.50);
  }
  if (change == Change::complete) return;
  // The receiver on delta packets, and on the packets the sender chose.
  for (const bool chosen : {false, true}) {
    benchmark::RegisterBenchmark(
        (chosen ? receive_chosen : receive).c_str(),
        [change, size, chosen](benchmark::State& state) {
          const StateStreamPool& p = state_stream_pool(change, size);
          if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
          const std::vector<std::string>& packets =
              chosen ? p.chosen : p.deltas;
          Network::StateStreamReceiver receiver(*dictionary().packets, size);
          receiver.receive(p.first);
          std::string decoded;
          // In state stream order whatever run() asks for: the timed loop
          // stops anywhere.
          std::size_t next = 0;
          const auto one = [&](std::size_t) {
            benchmark::DoNotOptimize(receiver.receive(packets[next], decoded));
            next = (next + 1) % packets.size();
          };
          run(state, packets.size(), one);
          report(state, chosen ? p.chosen_bytes : p.delta_bytes);
        });
  }
  benchmark::RegisterBenchmark(
      receive_view.c_str(), [change, size](benchmark::State& state) {
        const StateStreamPool& p = state_stream_pool(change, size);
        if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
        Network::StateStreamReceiver receiver(*dictionary().packets, size);
        receiver.receive(p.first);
        std::size_t next = 0;
        const auto one = [&](std::size_t) {
          std::uint64_t sequence = 0;
          benchmark::DoNotOptimize(
              receiver.receive_view(p.deltas[next], sequence).data());
          next = (next + 1) % p.deltas.size();
        };
        run(state, p.deltas.size(), one);
        report(state, p.delta_bytes);
      });
  // The receiver keeps each state and hands the caller one: the bare loop
  // decodes, and keeps a copy as a ring of received states would.
  for (const bool copy : {true, false}) {
    benchmark::RegisterBenchmark(
        (copy ? bare_receive : bare_receive_view).c_str(),
        [change, size, copy](benchmark::State& state) {
          const StateStreamPool& p = state_stream_pool(change, size);
          Network::StatePacketDecompressor decompressor(*dictionary().packets,
                                                        size);
          std::string decoded;
          std::string kept(size, '\0');
          const auto one = [&](std::size_t i) {
            // Packet i holds state i + 1 against state i.
            decompressor.decompress_delta(
                std::string_view(p.deltas[i]).substr(3), p.state(i), decoded);
            benchmark::DoNotOptimize(decoded.data());
            if (copy) {
              std::copy(decoded.begin(), decoded.end(), kept.begin());
              benchmark::DoNotOptimize(kept.data());
            }
          };
          run(state, p.deltas.size(), one);
          report(state, p.delta_bytes - 3);
        });
  }
  const double receive_limit = size == 64 ? 1.20 : 1.10;
  for (const char* metric : {"time", "cpu_time"}) {
    add_pair(receive, bare_receive, metric, receive_limit);
    add_pair(receive_chosen, bare_receive, metric, 1.00);
    add_pair(receive_view, bare_receive_view, metric, receive_limit);
  }
}

}  // namespace

void register_state_stream_benchmarks() {
  for (const Change change : {Change::rare, Change::little, Change::complete}) {
    for (const std::size_t size : DELTA_SIZES) {
      register_state_stream_pairs(change, size);
    }
  }
}

}  // namespace TarnwickBench

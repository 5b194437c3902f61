// State streams: StateStreamSender::send against compress_delta plus one
// copy of the state, StateStreamReceiver::receive into a string against
// decompress_delta plus one copy, and receive_view against decompress_delta
// alone, on the delta pools of the packet benchmarks (64 B to 4 KiB, states
// that rarely change or change a little), each state acknowledged before the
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

// The stream of a delta pool's states, 1 to DELTA_STATES, over and over, one
// stream packet per sequence number from 1 to 16384: the wire keeps 14 bits
// of it, so packet s + 16384 is the same bytes as packet s, and a receiver
// that has decoded packet 0 decodes these in a loop for ever. Every state is
// acknowledged before the next is sent.
struct StateStreamPool {
  static constexpr std::size_t PACKETS = 16384;
  const DeltaPool* states = nullptr;
  std::string first;  // sequence 0, plain
  std::vector<std::string> packets;
  std::string error;
  const std::string& state(std::size_t sequence) const {
    return states->states[1 + sequence % DELTA_STATES];
  }
};

const StateStreamPool& state_stream_pool(Change change, std::size_t size) {
  static std::map<std::pair<Change, std::size_t>, StateStreamPool> made;
  StateStreamPool& p = made[{change, size}];
  if (p.states != nullptr) return p;
  p.states = &delta_pool(change, size);
  Network::StateStreamSender sender(*dictionary().packets);
  Network::StateStreamReceiver receiver(*dictionary().packets, size);
  p.first = sender.send(p.state(0));
  sender.acknowledge(0);
  receiver.receive(p.first);
  for (std::size_t s = 1; s <= StateStreamPool::PACKETS; ++s) {
    p.packets.push_back(sender.send(p.state(s)));
    sender.acknowledge(s);
    if (receiver.receive(p.packets.back()).state != p.state(s) ||
        Network::read_state_stream_header(p.packets.back()).distance != 1) {
      p.error =
          "a state stream packet is not a delta that decodes to its state";
    }
  }
  return p;
}

void register_state_stream_pairs(Change change, std::size_t size) {
  const std::string suffix =
      std::string("/") + change_name(change) + "/" + std::to_string(size) + "B";
  const std::string send = "StateStreamSend" + suffix;
  const std::string bare_send = "CompressDeltaAndCopy" + suffix;
  const std::string receive = "StateStreamReceive" + suffix;
  const std::string bare_receive = "DecompressDeltaAndCopy" + suffix;
  const std::string receive_view = "StateStreamReceiveView" + suffix;
  const std::string bare_receive_view = "DecompressDeltaOfStateStream" + suffix;

  benchmark::RegisterBenchmark(send.c_str(), [change,
                                              size](benchmark::State& state) {
    const StateStreamPool& p = state_stream_pool(change, size);
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    Network::StateStreamSender sender(*dictionary().packets);
    std::vector<char> packet(Network::StateStreamSender::max_packet_size(size));
    const auto one = [&](std::size_t i) {
      benchmark::DoNotOptimize(
          sender.send(p.state(i), packet.data(), packet.size()));
      sender.acknowledge(sender.next_sequence() - 1);
    };
    run(state, DELTA_STATES, one);
    report(state, p.states->packet_bytes + 3);
  });
  benchmark::RegisterBenchmark(bare_send.c_str(), [change, size](
                                                      benchmark::State& state) {
    const StateStreamPool& p = state_stream_pool(change, size);
    Network::StatePacketCompressor compressor(*dictionary().packets);
    std::vector<char> packet(
        Network::StatePacketCompressor::max_packet_size(size));
    std::string kept(size, '\0');
    const auto one = [&](std::size_t i) {
      const std::string& sent = p.state(i);
      benchmark::DoNotOptimize(compressor.compress_delta(
          sent, p.state(i + DELTA_STATES - 1), packet.data(), packet.size()));
      std::copy(sent.begin(), sent.end(), kept.begin());
      benchmark::DoNotOptimize(kept.data());
    };
    run(state, DELTA_STATES, one);
    report(state, p.states->packet_bytes);
  });
  benchmark::RegisterBenchmark(
      receive.c_str(), [change, size](benchmark::State& state) {
        const StateStreamPool& p = state_stream_pool(change, size);
        if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
        Network::StateStreamReceiver receiver(*dictionary().packets, size);
        receiver.receive(p.first);
        std::string decoded;
        // In state stream order whatever run() asks for: the timed loop stops
        // anywhere.
        std::size_t next = 0;
        const auto one = [&](std::size_t) {
          benchmark::DoNotOptimize(receiver.receive(p.packets[next], decoded));
          next = (next + 1) % p.packets.size();
        };
        run(state, p.packets.size(), one);
        report(state, p.states->packet_bytes + 3);
      });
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
              receiver.receive_view(p.packets[next], sequence).data());
          next = (next + 1) % p.packets.size();
        };
        run(state, p.packets.size(), one);
        report(state, p.states->packet_bytes + 3);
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
                std::string_view(p.packets[i]).substr(3), p.state(i), decoded);
            benchmark::DoNotOptimize(decoded.data());
            if (copy) {
              std::copy(decoded.begin(), decoded.end(), kept.begin());
              benchmark::DoNotOptimize(kept.data());
            }
          };
          run(state, p.packets.size(), one);
          report(state, p.states->packet_bytes);
        });
  }
  const double receive_limit = size == 64 ? 1.20 : 1.10;
  for (const char* metric : {"time", "cpu_time"}) {
    add_pair(send, bare_send, metric, 1.10);
    add_pair(receive, bare_receive, metric, receive_limit);
    add_pair(receive_view, bare_receive_view, metric, receive_limit);
  }
}

}  // namespace

void register_state_stream_benchmarks() {
  for (const Change change : {Change::rare, Change::little}) {
    for (const std::size_t size : DELTA_SIZES) {
      register_state_stream_pairs(change, size);
    }
  }
}

}  // namespace TarnwickBench

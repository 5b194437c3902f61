// The state stream server against one StateStreamSender per client, on the
// same states and the same acknowledgements, in one run: 1 to 1024 clients
// whose acknowledgements come back 2 to 15 ticks late (spread over the
// clients) with 5 % of packets and 5 % of acknowledgements lost, on states
// of 256 B, 1.3 KB and 4 KB of several shapes (tests/support/state_shapes.h).
// One iteration is one tick: the acknowledgements due, the state, and a
// packet for every client copied into a datagram. Also the cost per client
// beyond the shared packets, against a hash lookup and a memcpy of the same
// packets.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/packet_pools.h"
#include "bench/reporter.h"
#include "network/state_stream_server.h"
#include "network/state_streams.h"
#include "network/support/splitmix64.h"
#include "tests/support/state_shapes.h"

namespace TarnwickBench {
namespace {

using tarnwick_test::StateShape;

constexpr std::size_t CLIENT_COUNTS[] = {1, 16, 256, 1024};
constexpr std::size_t HISTORY = 64;
constexpr std::size_t CORPUS_STATES = 512;
constexpr unsigned LOSS_PERCENT = 5;

struct Corpus {
  StateShape shape;
  std::size_t size;
};
constexpr Corpus CORPORA[] = {
    {StateShape::world, 256},     {StateShape::world, 1300},
    {StateShape::world, 4096},    {StateShape::records, 1300},
    {StateShape::records, 4096},  {StateShape::counters, 256},
    {StateShape::counters, 1300}, {StateShape::churn, 4096},
};

const std::vector<std::string>& corpus(const Corpus& c) {
  static std::unordered_map<std::size_t, std::vector<std::string>> made;
  std::vector<std::string>& states =
      made[static_cast<std::size_t>(c.shape) << 16 | c.size];
  if (states.empty()) {
    tarnwick_test::ShapedStates shapes(c.shape, c.size, 41);
    for (std::size_t i = 0; i < CORPUS_STATES; ++i) {
      states.push_back(shapes.next());
    }
  }
  return states;
}

// Client c's acknowledgements arrive lag(c) ticks after the state they name;
// lost(c, s, way) says whether state s's packet (way 0) or its
// acknowledgement (way 1) was lost on c's link.
std::uint64_t lag(std::size_t client) { return 2 + client % 14; }
bool lost(std::size_t client, std::uint64_t sequence, unsigned way) {
  return Network::splitmix64(client << 40 ^ sequence << 1 ^ way) % 100 <
         LOSS_PERCENT;
}

// Calls acknowledge(c, s) for every acknowledgement that arrives at `tick`.
template <typename Acknowledge>
void acknowledgements_due(std::uint64_t tick, std::size_t clients,
                          const Acknowledge& acknowledge) {
  for (std::size_t c = 0; c < clients; ++c) {
    const std::uint64_t late = lag(c);
    if (tick < late) continue;
    const std::uint64_t sequence = tick - late;
    if (!lost(c, sequence, 0) && !lost(c, sequence, 1)) {
      acknowledge(c, sequence);
    }
  }
}

// Live heap bytes, zstd's included.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::string suffix(const Corpus& c, std::size_t clients) {
  return std::string("/") + tarnwick_test::shape_name(c.shape) + "/" +
         std::to_string(c.size) + "B/" + std::to_string(clients) + "_clients";
}

// Ticks to warm up before timing: every slot of the history filled and the
// longest lag past.
constexpr std::uint64_t WARM_TICKS = HISTORY + 20;

// One server, its clients and a datagram; a few senders alongside during
// the warm-up, whose packets the server's must equal.
struct ServerSide {
  ServerSide(const Corpus& c, std::size_t count)
      : states(corpus(c)),
        server(*dictionary().packets, HISTORY),
        datagram(Network::StateStreamServer::max_packet_size(c.size)) {
    for (std::size_t i = 0; i < count; ++i) {
      clients.push_back(server.add_client());
    }
  }
  std::size_t tick() {
    acknowledgements_due(next, clients.size(),
                         [&](std::size_t c, std::uint64_t s) {
                           server.acknowledge(clients[c], s);
                         });
    server.publish(states[next % states.size()]);
    std::size_t bytes = 0;
    for (const Network::StateStreamClient client : clients) {
      bytes += server.serve(client, datagram.data(), datagram.size());
    }
    benchmark::DoNotOptimize(datagram.data());
    ++next;
    return bytes;
  }
  const std::vector<std::string>& states;
  Network::StateStreamServer server;
  std::vector<Network::StateStreamClient> clients;
  std::vector<char> datagram;
  std::uint64_t next = 0;
};

struct SendersSide {
  SendersSide(const Corpus& c, std::size_t count)
      : states(corpus(c)),
        datagram(Network::StateStreamSender::max_packet_size(c.size)) {
    senders.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      senders.emplace_back(*dictionary().packets, HISTORY);
    }
  }
  std::size_t tick() {
    acknowledgements_due(
        next, senders.size(),
        [&](std::size_t c, std::uint64_t s) { senders[c].acknowledge(s); });
    const std::string& state = states[next % states.size()];
    std::size_t bytes = 0;
    for (Network::StateStreamSender& sender : senders) {
      bytes += sender.send(state, datagram.data(), datagram.size());
    }
    benchmark::DoNotOptimize(datagram.data());
    ++next;
    return bytes;
  }
  const std::vector<std::string>& states;
  std::vector<Network::StateStreamSender> senders;
  std::vector<char> datagram;
  std::uint64_t next = 0;
};

// The server's packets during the warm-up against senders for up to 16 of
// its clients, spread over their lags; the first difference, or "".
std::string check_against_senders(ServerSide& side, const Corpus& c) {
  const std::size_t count = side.clients.size();
  const std::size_t step = count < 16 ? 1 : count / 16;
  std::vector<std::size_t> watched;
  std::vector<Network::StateStreamSender> senders;
  for (std::size_t i = 0; i < count; i += step) {
    watched.push_back(i);
    senders.emplace_back(*dictionary().packets, HISTORY);
  }
  std::vector<char> packet(Network::StateStreamSender::max_packet_size(c.size));
  std::string served;
  for (std::uint64_t t = 0; t < WARM_TICKS; ++t) {
    acknowledgements_due(t, count, [&](std::size_t client, std::uint64_t s) {
      side.server.acknowledge(side.clients[client], s);
      for (std::size_t w = 0; w < watched.size(); ++w) {
        if (watched[w] == client) senders[w].acknowledge(s);
      }
    });
    const std::string& state = side.states[t % side.states.size()];
    side.server.publish(state);
    for (std::size_t w = 0; w < watched.size(); ++w) {
      side.server.serve(side.clients[watched[w]], served);
      const std::size_t size =
          senders[w].send(state, packet.data(), packet.size());
      if (served != std::string_view(packet.data(), size)) {
        return "the server's packet differs from the sender's at tick " +
               std::to_string(t);
      }
    }
    for (const Network::StateStreamClient client : side.clients) {
      side.server.serve(client, side.datagram.data(), side.datagram.size());
    }
  }
  side.next = WARM_TICKS;
  return "";
}

template <typename Side>
void report_tick(benchmark::State& state, Side& side, std::size_t base,
                 std::size_t warm, std::size_t clients) {
  // Heap use and bytes over the ticks after the timed loop, counted apart
  // from the timing machinery.
  const std::uint64_t before = allocation_count();
  std::size_t bytes = 0;
  constexpr std::size_t COUNTED = 32;
  for (std::size_t i = 0; i < COUNTED; ++i) bytes += side.tick();
  const auto allocations = static_cast<double>(allocation_count() - before);
  const std::size_t peak = std::max(warm, heap_in_use() - base);
  state.counters["heap_allocs_per_tick"] = allocations / COUNTED;
  state.counters["bytes_per_packet"] =
      static_cast<double>(bytes) / static_cast<double>(COUNTED * clients);
  state.counters["heap_MiB"] = static_cast<double>(peak) / MiB;
  state.counters["heap_bytes"] = static_cast<double>(peak);
  state.counters["clients"] = static_cast<double>(clients);
}

void register_pair(const Corpus& c, std::size_t clients) {
  const std::string name_suffix = suffix(c, clients);
  const std::string server = "StateStreamServerTick" + name_suffix;
  const std::string senders = "StateStreamSendersTick" + name_suffix;
  // Enough ticks to time, few enough that 1024 senders of 4 KB states take
  // seconds, and one run of them per repetition.
  const std::int64_t ticks = scale().server_ticks;

  benchmark::RegisterBenchmark(
      server.c_str(),
      [c, clients](benchmark::State& state) {
        // What both sides share (the states, the dictionary) is made before
        // the heap is read.
        corpus(c);
        dictionary();
        const std::size_t base = heap_in_use();
        ServerSide side(c, clients);
        const std::string error = check_against_senders(side, c);
        if (!error.empty()) return state.SkipWithError(error.c_str());
        const std::size_t warm = heap_in_use() - base;
        for (auto _ : state) benchmark::DoNotOptimize(side.tick());
        report_tick(state, side, base, warm, clients);
        state.counters["packets_per_state"] =
            static_cast<double>(side.server.packets());
        // The CPU time of a tick, 60 ticks a second: a share of one core.
        state.counters["core_at_60Hz"] = benchmark::Counter(
            1.0 / 60, benchmark::Counter::kIsIterationInvariantRate |
                          benchmark::Counter::kInvert);
      })
      ->Iterations(ticks)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(senders.c_str(),
                               [c, clients](benchmark::State& state) {
                                 corpus(c);
                                 dictionary();
                                 const std::size_t base = heap_in_use();
                                 SendersSide side(c, clients);
                                 while (side.next < WARM_TICKS) side.tick();
                                 const std::size_t warm = heap_in_use() - base;
                                 for (auto _ : state) {
                                   benchmark::DoNotOptimize(side.tick());
                                 }
                                 report_tick(state, side, base, warm, clients);
                               })
      ->Iterations(ticks)
      ->Unit(benchmark::kMicrosecond);
  add_pair(server, senders, "cpu_time", clients == 1024 ? 0.05 : 0);
  add_pair(server, senders, "heap_bytes", clients == 1024 ? 0.02 : 0);
  if (clients == 1024 && c.shape == StateShape::world && c.size == 4096) {
    // A tick's CPU time at 60 ticks a second, as a share of one core.
    add_limit(server, "core_at_60Hz", 0.10);
  }
}

// What serving costs a client once the state's packets are made: serve
// into a datagram, against finding the same packet by the client's id in a
// hash table and copying it.
void register_per_client(const Corpus& c, std::size_t clients) {
  const std::string name_suffix = suffix(c, clients);
  const std::string serve = "StateStreamServerServeMade" + name_suffix;
  const std::string bare = "HashLookupAndMemcpy" + name_suffix;
  // The server after its warm-up, a state published, every packet made, and
  // each client's packet as the hash table holds it.
  struct Made {
    std::unique_ptr<ServerSide> side;
    std::string packets;
    std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>>
        table;
  };
  const auto made = [c, clients] {
    Made m;
    m.side = std::make_unique<ServerSide>(c, clients);
    while (m.side->next < WARM_TICKS) m.side->tick();
    m.side->server.publish(m.side->states[m.side->next % CORPUS_STATES]);
    m.side->server.prepare();
    std::string packet;
    for (const Network::StateStreamClient client : m.side->clients) {
      m.side->server.serve(client, packet);
      m.table[client.id] = {m.packets.size(), packet.size()};
      m.packets += packet;
    }
    return m;
  };
  benchmark::RegisterBenchmark(serve.c_str(), [made](benchmark::State& state) {
    Made m = made();
    ServerSide& side = *m.side;
    for (auto _ : state) {
      for (const Network::StateStreamClient client : side.clients) {
        benchmark::DoNotOptimize(side.server.serve(client, side.datagram.data(),
                                                   side.datagram.size()));
      }
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(side.clients.size()));
  });
  benchmark::RegisterBenchmark(bare.c_str(), [made](benchmark::State& state) {
    Made m = made();
    ServerSide& side = *m.side;
    for (auto _ : state) {
      for (const Network::StateStreamClient client : side.clients) {
        const auto found = m.table.find(client.id);
        std::memcpy(side.datagram.data(),
                    m.packets.data() + found->second.first,
                    found->second.second);
        benchmark::DoNotOptimize(found->second.second);
      }
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(side.clients.size()));
  });
  add_pair(serve, bare, "cpu_time", 1.2);
}

}  // namespace

void register_state_stream_server_benchmarks() {
  for (const Corpus& c : CORPORA) {
    for (const std::size_t clients : CLIENT_COUNTS) {
      if (clients > scale().server_clients) continue;
      register_pair(c, clients);
      if (clients >= 256) register_per_client(c, clients);
    }
  }
}

}  // namespace TarnwickBench

// A StateStreamSender and a StateStreamReceiver driven together by the
// input: which states are sent, which packets are lost, delivered out of
// order, repeated or replayed late, which acknowledgements arrive and when,
// requests for a plain packet, receivers that restart, bursts of loss at the
// window's edges, and datagrams damaged on the way or made up whole: patches
// of hostile runs and lengths, headers naming other numbers and distances.
// Each packet sent and each datagram delivered is held to the model of
// docs/state_stream_format.md (tests/support/stream_model.h, through
// stream_pair.h), and each state decoded from an unchanged packet to the
// state sent under its number.
//
// The input: a byte choosing the dictionary (bits 0-1), a receiver of
// another dictionary (bit 2), the histories (bits 3-5) and the receiver's
// limit (bits 6-7); a byte choosing the shape of the states (bits 0-2) and
// the delta level (bits 3-5); then operations, a byte each (its low 4 bits
// the operation, its high 4 its argument) followed by the bytes it takes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "network/state_streams.h"
#include "tests/support/stream_model.h"
#include "tests/support/stream_pair.h"
#include "tests/support/zstd.h"

namespace {

using tarnwick_test::ReceiveForm;
using tarnwick_test::StreamPair;

struct Histories {
  std::size_t sender;
  std::size_t receiver;
};
constexpr Histories HISTORIES[] = {{64, 64}, {1, 1},  {8, 3},   {3, 8},
                                   {0, 64},  {64, 0}, {16, 16}, {9000, 9000}};
constexpr std::size_t LIMITS[] = {4096, 64, 300, 1 << 16};
constexpr int DELTA_LEVELS[] = {6, 1, 3, -1, 9, 12, -5, 6};
// Bursts of loss: around the widest distance, the wire's wrap, a history.
constexpr std::size_t BURSTS[] = {8190, 8191, 8192, 8193, 16383, 16384,
                                  63,   64,   65,   1000, 9000,  8};

const char JSON_DICTIONARY[] =
    "{\"tick\":0,\"player\":1,\"position\":[0,0,0],\"velocity\":[0,0,0],"
    "\"health\":100}";

const std::string& dictionary(unsigned choice) {
  static const std::string json(JSON_DICTIONARY);
  static const std::string empty;
  static const std::string other = json + " ";
  switch (choice) {
    case 0:
      return json;
    case 1:
      return tarnwick_test::trained_test_dictionary();
    case 2:
      return empty;
    default:
      return other;
  }
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  unsigned byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(std::size_t count) {
    const std::size_t taken = count < size_ - at_ ? count : size_ - at_;
    std::string out(reinterpret_cast<const char*>(data_ + at_), taken);
    at_ += taken;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The next state of a stream in one of a few shapes, some of it from the
// input.
class States {
 public:
  explicit States(unsigned shape) : shape_(shape) {}

  const std::string& next(Input& input, unsigned argument) {
    ++tick_;
    switch (shape_) {
      case 0:  // a JSON record that ticks
        state_ = "{\"tick\":" + std::to_string(tick_) +
                 ",\"player\":1,\"position\":[" + std::to_string(tick_ / 3) +
                 ",0,0],\"velocity\":[1,0,0],\"health\":100}";
        break;
      case 1:  // counters, one of which moves now and then
        state_.resize(96, '0');
        if (argument % 3 == 0) ++state_[argument * 7 % 96];
        break;
      case 2:  // records, every other one moving
        state_.resize(256, '\0');
        for (std::size_t at = 0; at < state_.size(); at += 64) {
          state_[at + tick_ % 16] = static_cast<char>(tick_ + at);
        }
        break;
      case 3:  // bytes that change wholly
        state_.resize(40 + argument * 9);
        for (char& byte : state_) {
          random_ = random_ * 6364136223846793005U + 1442695040888963407U;
          byte = static_cast<char>(random_ >> 56);
        }
        break;
      case 4:  // the empty state
        state_.clear();
        break;
      default:  // the input's own changes to the last state
        edit(input, argument);
        break;
    }
    return state_;
  }

  // Changes the last state as the input says: cut, grow, or overwrite.
  void edit(Input& input, unsigned argument) {
    const std::size_t at = state_.empty() ? 0 : input.byte() % state_.size();
    switch (argument % 4) {
      case 0:
        state_.resize(at);
        break;
      case 1:
        state_ += input.bytes(input.byte() % 64);
        break;
      case 2:
        state_.replace(at, 0, input.bytes(argument));
        break;
      default:
        if (!state_.empty()) state_[at] = static_cast<char>(input.byte());
        break;
    }
    if (state_.size() > 2048) state_.resize(2048);
  }

 private:
  unsigned shape_;
  std::uint64_t tick_ = 0;
  std::uint64_t random_ = 1;
  std::string state_;
};

void write_varint(std::string& out, std::uint64_t value) {
  tarnwick_test::write_model_varint(out, value);
}

// A patch of the input's runs, with counts near the edges the document
// bounds: the new length, the run's end, the patch's end.
std::string hostile_patch(Input& input, unsigned argument) {
  std::string patch;
  if (argument == 0) return patch;
  const unsigned change = input.byte();
  // Odd: shrinking; the largest values pass 64 bits or the limit.
  if (change >= 0xF0) {
    // 2^64 - 2 (growing by 2^63 - 1), 2^64 - 1, or a tenth byte too large.
    patch += (change & 4) != 0 ? '\xFE' : '\xFF';
    patch.append(8, '\xFF');
    patch += static_cast<char>(change & 3);
  } else {
    write_varint(patch, change);
  }
  for (unsigned run = 0; run < argument % 8 && !input.done(); ++run) {
    const unsigned equal = input.byte();
    const unsigned replaced = input.byte();
    write_varint(patch, equal == 0xFF ? UINT64_MAX : equal);
    write_varint(patch, replaced == 0xFF ? UINT64_MAX : replaced % 40);
    patch += input.bytes(replaced % 40);
  }
  if (argument >= 8) patch += input.bytes(input.byte() % 4);
  return patch;
}

// A patch header; `wide` writes the 2-byte distance even when 1 byte holds
// it, as a receiver accepts.
std::string patch_header(std::uint64_t sequence, unsigned distance, bool wide) {
  std::string header;
  header += static_cast<char>(0xC0 | (sequence >> 8 & 0x3F));
  header += static_cast<char>(sequence & 0xFF);
  if (distance <= 255 && distance != 0 && !wide) {
    header += static_cast<char>(distance);
  } else {
    header += '\0';
    header += static_cast<char>(distance >> 8 & 0xFF);
    header += static_cast<char>(distance & 0xFF);
  }
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  Input input(data, size);
  const unsigned setup = input.byte();
  const unsigned shape = input.byte();
  tarnwick_test::StreamPairSettings settings;
  settings.dictionary = dictionary(setup & 3);
  if ((setup & 4) != 0) {
    settings.receiver_dictionary = &dictionary((setup & 3) == 3 ? 0 : 3);
  }
  settings.sender_history = HISTORIES[setup >> 3 & 7].sender;
  settings.receiver_history = HISTORIES[setup >> 3 & 7].receiver;
  settings.max_state_size = LIMITS[setup >> 6];
  settings.delta_level = DELTA_LEVELS[shape >> 3 & 7];
  StreamPair pair(settings);
  States states(shape & 7);

  std::deque<StreamPair::Sent> flight;
  std::vector<StreamPair::Sent> archive;
  std::deque<std::uint64_t> acks;
  unsigned bursts = 0;
  unsigned deliveries = 0;
  const auto deliver = [&](const std::string& datagram,
                           const StreamPair::Sent* original,
                           unsigned argument) {
    const ReceiveForm form = static_cast<ReceiveForm>(deliveries++ % 3);
    std::size_t capacity = settings.max_state_size;
    if (form == ReceiveForm::buffer && argument >= 12) {
      capacity = (argument - 12) * 37;
    }
    pair.deliver(datagram, form, capacity, original);
    std::uint64_t newest = 0;
    if (pair.acknowledgement(newest)) acks.push_back(newest);
    if (acks.size() > 64) acks.pop_front();
  };
  const auto pick = [&](auto& list) -> std::size_t {
    return input.byte() % list.size();
  };

  while (!input.done() && pair.ok()) {
    const unsigned op = input.byte();
    const unsigned argument = op >> 4;
    switch (op & 15) {
      case 0:  // send states, each into the flight
      case 1:
        for (unsigned i = 0; i <= argument % 4; ++i) {
          flight.push_back(pair.send(states.next(input, argument)));
          archive.push_back(flight.back());
        }
        if (archive.size() > 256) archive.erase(archive.begin());
        break;
      case 2:  // deliver the oldest in flight
        if (!flight.empty()) {
          const StreamPair::Sent sent = flight.front();
          flight.pop_front();
          deliver(sent.packet, &sent, argument);
        }
        break;
      case 3:  // deliver one out of order
        if (!flight.empty()) {
          const std::size_t k = pick(flight);
          const StreamPair::Sent sent = flight[k];
          flight.erase(flight.begin() + static_cast<std::ptrdiff_t>(k));
          deliver(sent.packet, &sent, argument);
        }
        break;
      case 4:  // lose one, or all
        if (!flight.empty()) {
          if (argument == 15) {
            flight.clear();
          } else {
            flight.erase(flight.begin() +
                         static_cast<std::ptrdiff_t>(pick(flight)));
          }
        }
        break;
      case 5:  // a repeat, or a packet replayed late
        if (!archive.empty()) {
          const StreamPair::Sent sent = archive[pick(archive)];
          deliver(sent.packet, &sent, argument);
        }
        break;
      case 6:  // an acknowledgement arrives, the oldest or another
        if (!acks.empty()) {
          const std::size_t k = argument == 0 ? 0 : pick(acks);
          pair.acknowledge(acks[k]);
          acks.erase(acks.begin() + static_cast<std::ptrdiff_t>(k));
        }
        break;
      case 7:  // acknowledgements lost
        if (!acks.empty()) acks.erase(acks.begin());
        if (argument == 15) acks.clear();
        break;
      case 8:
        pair.request_plain();
        break;
      case 9:  // a burst of loss, one an input: it costs
        if (bursts++ == 0) {
          for (std::size_t i = 0; i < BURSTS[argument % 12]; ++i) {
            pair.send(states.next(input, 0));
          }
        }
        break;
      case 10: {  // a packet sent, damaged on the way
        if (archive.empty()) break;
        std::string datagram = archive[pick(archive)].packet;
        const unsigned where = input.byte();
        const unsigned what = input.byte();
        switch (argument % 5) {
          case 0:
            if (!datagram.empty()) {
              datagram[where % datagram.size()] ^=
                  static_cast<char>(1 << (what & 7));
            }
            break;
          case 1:
            if (!datagram.empty()) {
              datagram[where % datagram.size()] = static_cast<char>(what);
            }
            break;
          case 2:
            datagram.resize(where % (datagram.size() + 1));
            break;
          case 3:
            datagram += input.bytes(what % 16);
            break;
          default:  // another number or distance in the header
            if (datagram.size() > 3) {
              datagram[1 + (where & 1) + (where & 2 ? 1 : 0)] =
                  static_cast<char>(what);
            }
            break;
        }
        deliver(datagram, nullptr, argument);
        break;
      }
      case 11: {  // a hostile patch against a state near the newest
        std::uint64_t newest = 0;
        pair.receiver().acknowledgement(newest);
        const unsigned distance = input.byte() % 4 == 0
                                      ? input.byte() << 8 | input.byte()
                                      : 1 + input.byte() % 8;
        const std::uint64_t sequence =
            newest + (input.byte() % 4) + (distance > 8191 ? 0 : distance) - 2;
        deliver(patch_header(sequence, distance, (argument & 1) != 0) +
                    hostile_patch(input, argument),
                nullptr, 0);
        break;
      }
      case 12:  // a datagram made up whole
        deliver(input.bytes(input.byte()), nullptr, argument);
        break;
      case 13:
        pair.restart_receiver();
        break;
      case 14: {  // an acknowledgement of any state, sent or not
        const std::uint64_t back = input.byte() << 8 | input.byte();
        const std::uint64_t next = pair.sender().next_sequence();
        pair.acknowledge(argument >= 8 ? next + back : next - back);
        break;
      }
      default: {  // a plain header of another number before a packet sent
        if (archive.empty()) break;
        const StreamPair::Sent& sent = archive[pick(archive)];
        const tarnwick_test::ModelHeader header =
            tarnwick_test::read_model_header(sent.packet);
        if (!header.fault.empty() ||
            header.kind != tarnwick_test::ModelHeader::plain) {
          break;
        }
        std::string datagram = sent.packet;
        const unsigned count = static_cast<unsigned char>(datagram[2]) >> 5;
        if (argument >= 8 && count < 7) {
          // The same number in one more byte than it needs: the same state.
          datagram[2] = static_cast<char>((count + 1) << 5 | 0x08);
          datagram.insert(3, 1, '\0');
          deliver(datagram, &sent, argument);
        } else {
          datagram[1] = static_cast<char>(input.byte());
          deliver(datagram, nullptr, argument);
        }
        break;
      }
    }
  }
  if (!pair.ok()) FuzzSupport::fail(pair.fault());
  return 0;
}

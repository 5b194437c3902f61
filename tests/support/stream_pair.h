// A StateStreamSender and a StateStreamReceiver driven together, each held
// at every step to the model of docs/state_stream_format.md
// (stream_model.h): every packet sent names the baseline the sender's
// bookkeeping allows and no other, and is the patch the document's sender
// writes when it is a patch; every datagram delivered, whether the sender's
// or damaged on the way, is judged by the receiver as by the model (the
// same state under the same number, or the same message and kind), and a
// state decoded from an unchanged packet that is less than 8192 states late
// is the one sent under that number. What the pair test and the pair fuzz
// harness share; the first fault found is kept, in words.

#ifndef TARNWICK_TESTS_SUPPORT_STREAM_PAIR_H_
#define TARNWICK_TESTS_SUPPORT_STREAM_PAIR_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "network/error.h"
#include "network/state_packets.h"
#include "network/state_streams.h"
#include "tests/support/stream_model.h"

namespace tarnwick_test {

struct StreamPairSettings {
  std::string dictionary;
  int level = 3;
  // The receiver's dictionary, when it is not the sender's.
  const std::string* receiver_dictionary = nullptr;
  std::size_t sender_history = 64;
  int delta_level = Network::STATE_STREAM_DEFAULT_DELTA_LEVEL;
  std::size_t receiver_history = 64;
  std::size_t max_state_size = 1 << 16;
};

// How a datagram is handed to the receiver.
enum class ReceiveForm { string, buffer, view };

class StreamPair {
 public:
  explicit StreamPair(const StreamPairSettings& settings)
      : settings_(settings),
        sender_dictionary_(settings.dictionary, settings.level),
        receiver_dictionary_(settings.receiver_dictionary != nullptr
                                 ? *settings.receiver_dictionary
                                 : settings.dictionary,
                             settings.level),
        sender_(sender_dictionary_,
                Network::StateStreamOptions{settings.sender_history,
                                            settings.delta_level}),
        sender_model_(settings.sender_history),
        check_(model_dictionary_check(settings.dictionary)) {
    restart_receiver();
  }

  // A receiver made anew, with nothing decoded, as after a restart.
  void restart_receiver() {
    damaged_.clear();
    receiver_ = std::make_unique<Network::StateStreamReceiver>(
        receiver_dictionary_, settings_.max_state_size,
        settings_.receiver_history);
    model_ = std::make_unique<StreamReceiverModel>(
        settings_.receiver_dictionary != nullptr
            ? *settings_.receiver_dictionary
            : settings_.dictionary,
        settings_.max_state_size, settings_.receiver_history);
  }

  struct Sent {
    std::uint64_t sequence = 0;
    std::string packet;
  };

  // Sends `state`, checks its packet against the sender's bookkeeping, and
  // keeps the state as the truth of its number.
  Sent send(std::string_view state) {
    Sent sent;
    sent.sequence = sender_.next_sequence();
    if (sent.sequence != sender_model_.next()) fault("another next sequence");
    sent.packet = sender_.send(state);
    check_sent(state, sent);
    sender_model_.sent();
    truth_.emplace_back(state);
    if (truth_.size() > TRUTH_KEPT) truth_.pop_front();
    return sent;
  }

  void acknowledge(std::uint64_t sequence) {
    sender_.acknowledge(sequence);
    sender_model_.acknowledge(sequence);
  }
  void request_plain() {
    sender_.request_plain();
    sender_model_.request_plain();
  }

  // The receiver's acknowledgement, checked against the model's.
  bool acknowledgement(std::uint64_t& sequence) {
    std::uint64_t modelled = 0;
    const bool has = receiver_->acknowledgement(sequence);
    if (has != model_->acknowledgement(modelled) ||
        (has && sequence != modelled)) {
      fault("the receiver acknowledges otherwise than the model");
    }
    return has;
  }

  // Delivers a datagram; `original` is the packet sent, when the datagram
  // is that packet unchanged.
  ModelVerdict deliver(std::string_view bytes, ReceiveForm form,
                       std::size_t capacity, const Sent* original = nullptr) {
    // Its own copy, so that a read past the datagram is one past a buffer.
    const std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    const std::string_view datagram(copy.get(), bytes.size());
    const std::uint64_t newest_before = model_->newest();
    std::uint64_t ignored = 0;
    const bool decoded_before = model_->acknowledgement(ignored);

    ModelVerdict got;
    try {
      switch (form) {
        case ReceiveForm::string: {
          state_ = "left from before";
          got.sequence = receiver_->receive(datagram, state_);
          got.state = state_;
          break;
        }
        case ReceiveForm::buffer: {
          buffer_.assign(capacity + 1, '\x5A');
          std::uint64_t sequence = 0xDEADBEEF;
          const std::size_t size = receiver_->receive(
              datagram, capacity == 0 ? nullptr : buffer_.data(), capacity,
              sequence);
          if (buffer_[capacity] != '\x5A') fault("wrote past the capacity");
          got.sequence = sequence;
          got.state.assign(buffer_.data(), size);
          break;
        }
        case ReceiveForm::view: {
          std::uint64_t sequence = 0;
          got.state = std::string(receiver_->receive_view(datagram, sequence));
          got.sequence = sequence;
          break;
        }
      }
      got.accepted = true;
    } catch (const Network::Error& error) {
      got.message = error.what();
      got.kind = error.kind();
      if (form == ReceiveForm::string && !state_.empty()) {
        fault("a refusal left a state behind: " + got.message);
      }
    }
    const ModelVerdict expected = model_->receive(
        datagram, form == ReceiveForm::buffer ? capacity : SIZE_MAX);
    if (!(got == expected)) {
      fault("on a " + std::to_string(datagram.size()) +
            "-byte datagram the receiver gives " + describe(got) +
            ", the model " + describe(expected));
    }
    ++delivered_;
    if (got.accepted) {
      ++accepted_;
      // A plain packet is placed right however late; the others while
      // fewer than 8192 newer states were decoded.
      const bool placed =
          original != nullptr &&
          (expected.header.kind == ModelHeader::plain || !decoded_before ||
           newest_before < original->sequence + 8192);
      const std::string* truth = kept(got.sequence);
      const bool right = got.sequence < sender_model_.next() &&
                         (truth == nullptr || *truth == got.state);
      // A damaged datagram that decodes is not detected: what the history
      // then holds under its number, and every state decoded against it,
      // is not the sender's.
      const bool against_damage = expected.header.kind != ModelHeader::plain &&
                                  damaged_.count(expected.baseline) != 0;
      if (placed && !right && !against_damage) {
        fault("state " + std::to_string(got.sequence) +
              " decoded to other bytes than the sender sent");
      }
      if (!right && model_->holds(got.sequence) &&
          (truth == nullptr || model_->states().at(got.sequence) != *truth)) {
        damaged_.insert(got.sequence);
      }
    }
    for (auto held = damaged_.begin(); held != damaged_.end();) {
      held = model_->holds(*held) ? std::next(held) : damaged_.erase(held);
    }
    check_held();
    return got;
  }

  // The state sent under `sequence`, while it is among the last 40000.
  const std::string& truth(std::uint64_t sequence) const {
    return *kept(sequence);
  }
  const std::string& fault() const { return fault_; }
  bool ok() const { return fault_.empty(); }
  Network::StateStreamSender& sender() { return sender_; }
  Network::StateStreamReceiver& receiver() { return *receiver_; }
  const StreamReceiverModel& model() const { return *model_; }
  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t accepted() const { return accepted_; }
  // Of the packets sent: how many went as each kind (plain, delta, patch).
  const std::uint64_t* kinds() const { return kinds_; }

  void fault(const std::string& what) {
    if (fault_.empty()) fault_ = what;
  }

 private:
  static constexpr std::size_t TRUTH_KEPT = 40000;

  const std::string* kept(std::uint64_t sequence) const {
    const std::uint64_t next = sender_model_.next();
    if (sequence >= next || next - sequence > truth_.size()) return nullptr;
    return &truth_[truth_.size() - static_cast<std::size_t>(next - sequence)];
  }

  void check_sent(std::string_view state, const Sent& sent) {
    const ModelHeader header = read_model_header(sent.packet);
    const std::string at = " (state " + std::to_string(sent.sequence) + ")";
    if (!header.fault.empty()) {
      fault("the sender wrote a bad header: " + header.fault + at);
      return;
    }
    ++kinds_[header.kind];
    if (sent.packet.size() >
        Network::StateStreamSender::max_packet_size(state.size())) {
      fault("a packet longer than max_packet_size" + at);
    }
    if ((sent.sequence & 0x3FFF) != header.low) fault("wrong low bits" + at);
    const std::uint64_t distance = sender_model_.distance();
    if (header.kind == ModelHeader::plain) {
      std::size_t bytes = 0;
      while (sent.sequence >> (14 + 8 * bytes) != 0) ++bytes;
      if (header.sequence != sent.sequence || header.size != 7 + bytes) {
        fault("a plain header of another number or length" + at);
      }
      if (header.dictionary != check_) {
        fault("a plain packet naming another dictionary" + at);
      }
    } else if (header.distance != distance) {
      fault("a packet against the state " + std::to_string(header.distance) +
            " back where the sender may use " +
            (distance == 0 ? std::string("none")
                           : std::to_string(distance) + " back") +
            at);
      return;
    }
    if (distance == 0) {
      if (header.kind != ModelHeader::plain) fault("not plain" + at);
      return;
    }
    const std::string& baseline = *kept(sent.sequence - distance);
    const std::string patch = model_patch(state, baseline);
    const std::size_t patch_header = distance <= 255 ? 3 : 5;
    const std::size_t delta_header = distance <= 255 ? 3 : 4;
    const bool patch_made = patch.size() <= state.size() + 16;
    const std::string_view body =
        std::string_view(sent.packet).substr(header.size);
    if (header.size != (header.kind == ModelHeader::patch   ? patch_header
                        : header.kind == ModelHeader::delta ? delta_header
                                                            : header.size)) {
      fault("a header longer than its distance needs" + at);
    }
    switch (header.kind) {
      case ModelHeader::patch:
        if (body != patch) fault("a patch other than the document's" + at);
        break;
      case ModelHeader::delta:
        if (patch_made && (patch.size() <= 16 ||
                           sent.packet.size() >= patch_header + patch.size())) {
          fault("a delta packet where the patch is smaller" + at);
        }
        break;
      case ModelHeader::plain:
        if (patch_made && (patch.size() <= 16 ||
                           sent.packet.size() >= patch_header + patch.size() ||
                           4 * (patch_header + patch.size()) <= state.size())) {
          fault("a plain packet where the patch goes" + at);
        }
        break;
    }
  }

  // Every state the model holds, when there are few; else the newest few,
  // the oldest and every 97th, so that a wide history stays cheap to check.
  void check_held() {
    const std::map<std::uint64_t, std::string>& held = model_->states();
    std::size_t index = 0;
    for (auto entry = held.rbegin(); entry != held.rend(); ++entry, ++index) {
      if (held.size() > 128 && index >= 16 && index % 97 != 0 &&
          index + 1 != held.size()) {
        continue;
      }
      if (!receiver_->holds(entry->first)) {
        fault("the receiver lost state " + std::to_string(entry->first));
        return;
      }
    }
    const std::uint64_t newest = model_->newest();
    for (std::uint64_t probe : {newest + 1, newest - settings_.receiver_history,
                                newest - settings_.receiver_history + 1}) {
      if (receiver_->holds(probe) != model_->holds(probe)) {
        fault("the receiver holds state " + std::to_string(probe) +
              " unlike the model");
      }
    }
    if (receiver_->needs_plain() != model_->needs_plain()) {
      fault(std::string("needs_plain() is ") +
            (receiver_->needs_plain() ? "true" : "false") +
            " unlike the model");
    }
  }

  StreamPairSettings settings_;
  Network::StatePacketDictionary sender_dictionary_;
  Network::StatePacketDictionary receiver_dictionary_;
  Network::StateStreamSender sender_;
  std::unique_ptr<Network::StateStreamReceiver> receiver_;
  StreamSenderModel sender_model_;
  std::uint32_t check_;
  std::unique_ptr<StreamReceiverModel> model_;
  // The states held under a number whose bytes are not the sender's.
  std::set<std::uint64_t> damaged_;
  // The states sent, the newest last.
  std::deque<std::string> truth_;
  std::string state_;
  std::vector<char> buffer_;
  std::string fault_;
  std::uint64_t delivered_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t kinds_[3] = {0, 0, 0};
};

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_STREAM_PAIR_H_

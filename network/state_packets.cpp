// State packets: zstd frames without their magic, compressed with an agreed
// dictionary.

#include "network/state_packets.h"

#include <zstd.h>

#include <stdexcept>
#include <string>

#include "network/state_samples.h"

namespace Network {

void StatePacketDictionary::CDictFree::operator()(ZSTD_CDict* d) const {
  ZSTD_freeCDict(d);
}
void StatePacketDictionary::DDictFree::operator()(ZSTD_DDict* d) const {
  ZSTD_freeDDict(d);
}
void StatePacketCompressor::ContextFree::operator()(ZSTD_CCtx* c) const {
  ZSTD_freeCCtx(c);
}
void StatePacketDecompressor::ContextFree::operator()(ZSTD_DCtx* c) const {
  ZSTD_freeDCtx(c);
}

StatePacketDictionary::StatePacketDictionary(const std::string& dictionary,
                                             int level)
    : id_(state_dictionary_id(dictionary)), level_(level) {
  // Placeholder until the packet work lands.
  throw std::runtime_error("could not digest state packet dictionary");
}

StatePacketDictionary::~StatePacketDictionary() = default;

}  // namespace Network

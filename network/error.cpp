#include "network/error.h"

namespace Network {

Error::Error(ErrorKind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

Error::Error(ErrorKind kind, const char* message)
    : std::runtime_error(message), kind_(kind) {}

// Defined here so that the class's type information has one home, the
// library, which a catch in a program or another library then matches.
Error::~Error() = default;

const char* error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::BufferTooSmall:
      return "BufferTooSmall";
    case ErrorKind::UnknownBaseline:
      return "UnknownBaseline";
    case ErrorKind::CorruptPacket:
      return "CorruptPacket";
    case ErrorKind::CorruptLog:
      return "CorruptLog";
    case ErrorKind::FileAccess:
      return "FileAccess";
    case ErrorKind::SizeOutOfRange:
      return "SizeOutOfRange";
    case ErrorKind::OutOfMemory:
      return "OutOfMemory";
    case ErrorKind::InvalidArgument:
      return "InvalidArgument";
    case ErrorKind::DictionaryRefused:
      return "DictionaryRefused";
    case ErrorKind::TrainingFailed:
      return "TrainingFailed";
    case ErrorKind::CompressionFailed:
      return "CompressionFailed";
    case ErrorKind::WrongDictionary:
      return "WrongDictionary";
    case ErrorKind::StalePacket:
      return "StalePacket";
  }
  return "Unknown";
}

}  // namespace Network

// Records a state sample log, compiles a dictionary from it, loads the
// dictionary back and sends every sample through it as a state packet, through
// the installed headers and library alone. Exits 0 and prints the packets'
// total size and the dictionary id when every step agrees. Given a directory,
// it leaves state.log and dict.bin there; otherwise it cleans up after itself,
// on every exit. Its samples are its own, since it builds against the
// installed package and nothing else of this tree.

#include <network/error.h>
#include <network/state_packets.h>
#include <network/state_samples.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

std::string state_sample(int tick, int entity) {
  return "{\"tick\":" + std::to_string(tick) +
         ",\"entity\":" + std::to_string(entity) + ",\"position\":[" +
         std::to_string(entity * 37 % 1000) + "," +
         std::to_string(tick * 11 % 500) +
         ",0],\"health\":" + std::to_string(100 - entity % 50) +
         ",\"state\":\"moving\"}";
}

int fail(const std::string& what) {
  std::cerr << "consumer: " << what << "\n";
  return 1;
}

// Where the files go: a fresh directory, removed with what it holds however
// the program ends, or the one given, which is kept.
class RunDirectory {
 public:
  explicit RunDirectory(const char* given) : keep_(given != nullptr) {
    if (keep_) {
      path_ = given;
      std::filesystem::create_directories(path_);
      return;
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwick-consumer-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a directory like " + pattern);
    }
    path_ = pattern;
  }
  ~RunDirectory() {
    if (keep_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  bool keep_;
  std::filesystem::path path_;
};

int run(const std::filesystem::path& dir) {
  const std::string log_path = (dir / "state.log").string();
  const std::string dict_path = (dir / "dict.bin").string();

  std::vector<std::string> written;
  {
    Network::StateSampleWriter log(log_path, 8);
    for (int tick = 0; tick < 100; ++tick) {
      for (int entity = 0; entity < 20; ++entity) {
        written.push_back(state_sample(tick, entity));
        log.write_record(written.back());
      }
    }
    log.write_record("short");  // under the minimum: dropped
  }

  const std::vector<std::string> samples =
      Network::read_state_sample_file(log_path);
  if (samples != written) return fail("samples differ from those written");

  const std::string dictionary = Network::train_state_dictionary(samples, 4096);
  const std::string packed =
      Network::compress_state_dictionary_file(dictionary);
  std::ofstream(dict_path, std::ios::binary) << packed;

  if (Network::read_file_bytes(dict_path) != packed) {
    return fail("dictionary file differs from the packed bytes");
  }
  const std::string loaded = Network::read_state_dictionary_file(dict_path);
  if (loaded != dictionary) return fail("loaded dictionary differs");
  if (Network::state_dictionary_id("") != "14650fb0739d0383") {
    return fail("wrong id of the empty dictionary");
  }

  const std::string missing = (dir / "missing").string();
  try {
    Network::read_state_sample_file(missing);
    return fail("a missing log was read");
  } catch (const Network::Error& error) {
    if (error.what() != "could not open file: " + missing ||
        error.kind() != Network::ErrorKind::FileAccess) {
      return fail(error.what());
    }
  }

  const Network::StatePacketDictionary digested(loaded);
  if (digested.id() != Network::state_dictionary_id(loaded)) {
    return fail("the digested dictionary's id differs");
  }
  std::size_t largest = 0;
  for (const std::string& sample : samples) {
    largest = std::max(largest, sample.size());
  }
  Network::StatePacketCompressor compressor(digested);
  Network::StatePacketDecompressor decompressor(digested, largest);
  std::string packet;
  std::string state;
  std::size_t packet_bytes = 0;
  for (const std::string& sample : samples) {
    compressor.compress(sample, packet);
    decompressor.decompress(packet, state);
    if (state != sample) return fail("a state packet decoded differently");
    packet_bytes += packet.size();
  }
  // A claim beyond the limit is refused before anything is decoded, with
  // the message and the kind thrown across the library's boundary intact:
  // a shared library's Network::Error is the one a program catches.
  Network::StatePacketDecompressor small(digested, largest - 1);
  try {
    small.decompress(compressor.compress(std::string(largest, 'x')));
    return fail("a packet over the limit was decoded");
  } catch (const Network::Error& error) {
    if (std::string(error.what()) != "state packet too large" ||
        error.kind() != Network::ErrorKind::SizeOutOfRange) {
      return fail(error.what());
    }
  }

  std::cout << samples.size() << " samples, " << dictionary.size()
            << " dictionary bytes, " << packet_bytes << " packet bytes, id "
            << digested.id() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const RunDirectory dir(argc > 1 ? argv[1] : nullptr);
    return run(dir.path());
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

// Tarnwick network state samples, the chief header: record serialized state
// into a compressed state sample log, train a zstd dictionary from the
// samples, pack it as a dictionary file, load it back and name it by a 64-bit
// id. It includes the headers of each subject:
//   network/state_sample_view.h   StateSampleView and StateSampleBuffer
//   network/state_sample_log.h    the log readers, the writer and recovery
//   network/state_dictionary.h    training, dictionary files and the id
//   network/error.h               Network::Error and its ErrorKind
// and network/state_packets.h (not included here) compresses packets with a
// loaded dictionary.
//
// Typical use. In the application, while it runs:
//
//   Network::StateSampleWriter log("state.log", 16);  // drops samples < 16 B
//   log.write_record(serialized_state);               // once per sample
//   log.flush();  // now and then: what a crash must not lose
//   log.close();  // or let the writer go out of scope
//
// Offline, `tarnwick-compile-dictionary state.log dict.bin` (or the three
// calls read_state_sample_buffer, train_state_dictionary and
// compress_state_dictionary_file) makes the dictionary file; a log whose
// host crashed before closing it is first saved with
// `tarnwick-recover-log state.log saved.log` (recover_state_sample_log).
// Back in every peer, the dictionary file is loaded and put to work through
// network/state_packets.h:
//
//   const Network::StatePacketDictionary dictionary(
//       Network::read_state_dictionary_file("dict.bin"));
//   Network::StatePacketCompressor compressor(dictionary);  // per thread
//
// and Network::state_dictionary_id (dictionary.id()) names the dictionary, so
// that peers can agree on which one they use. The dictionary is zstd's own
// format, so zstd's dictionary API takes it as well.
//
// Thread safety: no function here keeps state between calls, starts a
// thread, takes a lock or touches global state, so the free functions may be
// called from any number of threads at once. A StateSampleWriter is not
// synchronised: calls on one writer must not overlap, while separate writers
// on separate paths are independent.
//
// Errors: every failure is reported by throwing Network::Error
// (network/error.h), a std::runtime_error whose kind() the caller branches
// on and whose what() is a one-line message, listed below with each
// operation, with the kinds in each header's table; nothing returns an error
// code, prints or exits. A message is a fixed lower-case text, followed
// where shown by a path, the C library's strerror text or zstd's error name
// (ZSTD_getErrorName, ZDICT_getErrorName); none ends with a full stop or a
// newline. Running out of memory throws std::bad_alloc or
// std::length_error from the standard library, unchanged.
//
// Files: the functions read the files they are given and never change them;
// only StateSampleWriter and recover_state_sample_log create or truncate a
// file, and nothing here ever deletes one. Nothing is read from the
// environment or a configuration file.
//
// Byte strings: files, samples, dictionaries and ids are held in std::string
// as owned byte containers; they may contain zero bytes. Every result is
// returned by value and belongs to the caller.

#ifndef TARNWICK_NETWORK_STATE_SAMPLES_H_
#define TARNWICK_NETWORK_STATE_SAMPLES_H_

#include "network/error.h"
#include "network/state_dictionary.h"
#include "network/state_sample_log.h"
#include "network/state_sample_view.h"

#endif  // TARNWICK_NETWORK_STATE_SAMPLES_H_

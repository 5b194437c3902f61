// Owners of the C API's handles for the tests, the harnesses and the
// benchmarks that drive it from C++: each frees its handle with the C API's
// own call, on every way out.

#ifndef TARNWICK_TESTS_SUPPORT_C_HANDLES_H_
#define TARNWICK_TESTS_SUPPORT_C_HANDLES_H_

#include <memory>

#include "network/tarnwick.h"

namespace tarnwick_test {

template <auto free_handle>
struct CFree {
  template <typename Handle>
  void operator()(Handle* handle) const {
    free_handle(handle);
  }
};

using DictionaryFree = CFree<tarnwick_dictionary_free>;
using CompressorFree = CFree<tarnwick_compressor_free>;
using DecompressorFree = CFree<tarnwick_decompressor_free>;
using SenderFree = CFree<tarnwick_stream_sender_free>;
using ReceiverFree = CFree<tarnwick_stream_receiver_free>;
using ServerFree = CFree<tarnwick_stream_server_free>;
using WriterFree = CFree<tarnwick_writer_free>;
using ReaderFree = CFree<tarnwick_reader_free>;

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_C_HANDLES_H_

// Tarnwick whole-file reads: the one read of a file's bytes that the log
// reader, the dictionary loader and the tools share.
//
// Thread safety: keeps no state between calls, starts no thread, takes no
// lock and touches no global state.

#ifndef TARNWICK_NETWORK_FILE_BYTES_H_
#define TARNWICK_NETWORK_FILE_BYTES_H_

#include <string>

#include "network/error.h"
#include "network/export.h"

namespace Network {

// Returns the whole content of the file at `path`, read to its end.
// Throws Network::Error of kind FileAccess: "could not open file: " + path
// when the file cannot be opened (a path with an embedded NUL byte included),
// and "could not read file: " + path when reading fails after opening (a
// directory, an I/O error). Never returns a partial content.
TARNWICK_NETWORK_API std::string read_file_bytes(const std::string& path);

}  // namespace Network

#endif  // TARNWICK_NETWORK_FILE_BYTES_H_

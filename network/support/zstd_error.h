// The tree's support, shared by the library and the merge tool: the kind of
// a failure that zstd reports by an error code, for every throw of zstd's
// errors. Reached through the source root; not installed.

#ifndef TARNWICK_NETWORK_SUPPORT_ZSTD_ERROR_H_
#define TARNWICK_NETWORK_SUPPORT_ZSTD_ERROR_H_

#include <zstd.h>
#include <zstd_errors.h>

#include <cstddef>

#include "network/error.h"

namespace Network {

// zstd running out of memory is OutOfMemory, whatever call it was; any other
// code is `otherwise`.
inline ErrorKind zstd_error_kind(std::size_t code, ErrorKind otherwise) {
  return ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation
             ? ErrorKind::OutOfMemory
             : otherwise;
}

}  // namespace Network

#endif  // TARNWICK_NETWORK_SUPPORT_ZSTD_ERROR_H_

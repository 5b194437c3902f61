// Private to the library: the second half of recovering a state sample log,
// the mended copy. Nothing is compressed again: the compressed blocks that
// end before the last whole record are copied to the output as they are, and
// the record bytes past the last of them go into one raw block that ends the
// frame, whose header is rewritten to match. zstd's stream decoder takes two
// malformed shapes that a decoder given the whole frame refuses: a frame that
// holds another size than its header records, and an empty compressed block.
// The copy mends both (a header without a size, an empty raw block), so that
// every decoder reads it alike. Not installed.

#ifndef TARNWICK_NETWORK_INTERNAL_RECOVERY_COPY_H_
#define TARNWICK_NETWORK_INTERNAL_RECOVERY_COPY_H_

#include <functional>
#include <string_view>

#include "network/internal/recovery_scan.h"

namespace Network {

// Where the recovered log's bytes go, in order.
using RecoveredLogSink = std::function<void(std::string_view)>;

// Writes `input` up to the last whole record that `scan` found as a complete
// log to `out`. Throws what `out` throws.
void write_recovered(std::string_view input, const LogScan& scan,
                     const RecoveredLogSink& out);

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_RECOVERY_COPY_H_

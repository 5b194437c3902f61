// Private to tarnwick-merge-logs: where the merged log goes, so that the
// tool writes only what it owns. Not installed.
//
// An OUT that exists and is not a regular file (a device, a FIFO, a socket)
// is written as it is, and nothing is renamed: -o /dev/null discards the
// log. A symbolic link is followed to its final target, and the target is
// replaced, by a temporary file beside it, while the link stays. A regular
// file, or a new one, is replaced by a temporary file beside it, renamed
// over it once the log is complete; an existing file's permission bits, and
// its owner and group where this process may give them, go over with it.

#ifndef TARNWICK_TOOLS_MERGE_LOGS_MERGE_OUTPUT_H_
#define TARNWICK_TOOLS_MERGE_LOGS_MERGE_OUTPUT_H_

#include <memory>
#include <string>

#include "tools/common/temporary_file.h"

namespace LogMerge {

class MergeOutput {
 public:
  // Opens what `output` names for writing, before anything is read. Throws
  // output + ": could not open state sample log: " + strerror text (the
  // temporary file cannot be made, OUT is a directory or cannot be opened).
  explicit MergeOutput(std::string output);
  // Closes what is still open; a temporary file not renamed is removed.
  ~MergeOutput();

  MergeOutput(const MergeOutput&) = delete;
  MergeOutput& operator=(const MergeOutput&) = delete;

  // Closes what it wrote to and, for a temporary file, only then renames it
  // over the target. Throws output + ": close state sample log: " or
  // output + ": could not rename the merged log: " + strerror text; a
  // temporary file is then removed and the target left as it was.
  void commit();

  // Where the log is written.
  int fd() const;

 private:
  const std::string output_;  // as given: what messages name
  std::string target_;        // with every symbolic link followed
  std::unique_ptr<ToolSupport::TemporaryFile> temporary_;
  int direct_fd_ = -1;  // OUT itself, when it is not a regular file
};

}  // namespace LogMerge

#endif  // TARNWICK_TOOLS_MERGE_LOGS_MERGE_OUTPUT_H_

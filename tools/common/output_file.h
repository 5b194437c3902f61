// Private to the tools: writing a whole output file, with the messages every
// tool gives for it. Not installed.

#ifndef TARNWICK_TOOLS_COMMON_OUTPUT_FILE_H_
#define TARNWICK_TOOLS_COMMON_OUTPUT_FILE_H_

#include <fstream>
#include <stdexcept>
#include <string>

namespace ToolSupport {

// Creates or truncates `path` and writes `bytes` to it. Throws
// "could not open output file: " + path or "could not write output file: " +
// path.
inline void write_output_file(const std::string& path,
                              const std::string& bytes) {
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out) throw std::runtime_error("could not open output file: " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write output file: " + path);
  // A small file sits in the stream's buffer until the close, where a full
  // disk first shows.
  out.close();
  if (!out) throw std::runtime_error("could not write output file: " + path);
}

}  // namespace ToolSupport

#endif  // TARNWICK_TOOLS_COMMON_OUTPUT_FILE_H_

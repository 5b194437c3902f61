// The tree's support, shared by the library and the tools: whether two paths
// name one file, so that nothing writes its output over one of its inputs.
// Reached through the source root; not installed.

#ifndef TARNWICK_NETWORK_SUPPORT_FILE_IDENTITY_H_
#define TARNWICK_NETWORK_SUPPORT_FILE_IDENTITY_H_

#include <sys/stat.h>

#include <string>

namespace Network {

// Whether both paths name one existing file, whatever the spelling and
// through hard or symbolic links. A path that does not exist names no file.
inline bool names_same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace Network

#endif  // TARNWICK_NETWORK_SUPPORT_FILE_IDENTITY_H_

// Backing pages ahead of the writes and handing read pages back.

#include "network/internal/memory_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace Network {
namespace {

// The whole pages inside [data, data + size), which madvise may be given
// without touching the memory around them.
struct PageRange {
  char* start;
  std::size_t size;
};

PageRange whole_pages(char* data, std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const std::size_t head = (page - address % page) % page;
  if (size <= head) return {data, 0};
  return {data + head, (size - head) / page * page};
}

}  // namespace

void prefault_pages(char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const PageRange pages = whole_pages(data, size);
  if (pages.size > 0) {
    static_cast<void>(::madvise(pages.start, pages.size, MADV_POPULATE_WRITE));
  }
#else
  static_cast<void>(data);
  static_cast<void>(size);
#endif
}

std::size_t release_pages(char* data, std::size_t size) {
#ifdef MADV_DONTNEED
  const PageRange pages = whole_pages(data, size);
  if (pages.size == 0 ||
      ::madvise(pages.start, pages.size, MADV_DONTNEED) != 0) {
    return 0;
  }
  return static_cast<std::size_t>(pages.start + pages.size - data);
#else
  static_cast<void>(data);
  static_cast<void>(size);
  return 0;
#endif
}

}  // namespace Network

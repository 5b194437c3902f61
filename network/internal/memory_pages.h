// Private to the library: the memory the readers hold, managed page by page
// and block by block. Backing pages ahead of the writes, handing read pages
// back, resizing a malloc'd block and reserving room that may not be had each
// have one owner here. Not installed.

#ifndef TARNWICK_NETWORK_INTERNAL_MEMORY_PAGES_H_
#define TARNWICK_NETWORK_INTERNAL_MEMORY_PAGES_H_

#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace Network {

// Asks the system to back the pages inside [data, data + size) at once, which
// costs far less than a fault on each first write; a hint only, ignored where
// it is not supported.
void prefault_pages(char* data, std::size_t size);

// Gives the whole pages inside [data, data + size) back to the system; their
// bytes must not be read again. Returns how many bytes from `data` on are
// given back (up to the end of the last whole page), 0 when none are.
std::size_t release_pages(char* data, std::size_t size);

// Moves the malloc'd block that `block` (a std::unique_ptr whose deleter
// calls std::free) owns to one of `size` bytes, keeping its bytes up to the
// smaller size. realloc moves a large block by remapping its pages, so a
// growing block never holds two copies of its bytes. Returns false, the block
// left as it was, when memory cannot back the new size.
template <typename Block>
bool resize_block(Block& block, std::size_t size) {
  auto* moved = static_cast<typename Block::element_type*>(
      std::realloc(block.get(), size));
  if (moved == nullptr) return false;
  static_cast<void>(block.release());
  block.reset(moved);
  return true;
}

// Reserves room for `count` elements in `list` when memory can back it, and
// otherwise leaves the list as it was: for reservations that are only a hint,
// after which growing step by step may still fit.
template <typename List>
void reserve_if_possible(List& list, std::size_t count) noexcept {
  try {
    list.reserve(count);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

}  // namespace Network

#endif  // TARNWICK_NETWORK_INTERNAL_MEMORY_PAGES_H_

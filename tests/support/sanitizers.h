// TARNWICK_SANITIZED is defined when AddressSanitizer or ThreadSanitizer is
// built in. They reserve terabytes of shadow address space, so a test that
// limits the address space skips itself under them. TARNWICK_THREAD_SANITIZED
// is defined under ThreadSanitizer alone, which a binary's single-threaded
// sweeps gain nothing from. Under either, the long sweeps run a share of
// their inputs.

#ifndef TARNWICK_TESTS_SUPPORT_SANITIZERS_H_
#define TARNWICK_TESTS_SUPPORT_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARNWICK_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TARNWICK_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNWICK_THREAD_SANITIZED 1
#endif
#endif

#include <cstddef>

namespace tarnwick_test {

// One input in this many of a long sweep runs under a sanitizer: its memory
// checks want every path, not every byte value, and the plain build runs the
// whole sweep for what each input gives.
#if defined(TARNWICK_SANITIZED)
constexpr std::size_t SANITIZED_SWEEP_SHARE = 4;
#else
constexpr std::size_t SANITIZED_SWEEP_SHARE = 1;
#endif

}  // namespace tarnwick_test

#endif  // TARNWICK_TESTS_SUPPORT_SANITIZERS_H_

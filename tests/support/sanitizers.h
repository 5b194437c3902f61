// TARNWICK_SANITIZED is defined when AddressSanitizer or ThreadSanitizer is
// built in. They reserve terabytes of shadow address space, so a test that
// limits the address space skips itself under them. TARNWICK_THREAD_SANITIZED
// is defined under ThreadSanitizer alone, which a binary's single-threaded
// sweeps gain nothing from.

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

#endif  // TARNWICK_TESTS_SUPPORT_SANITIZERS_H_

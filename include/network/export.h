/* Marks the library's public interface. The library is built with hidden
 * symbol visibility, so that a shared build exports these declarations and
 * nothing else; in a static build the marking is harmless. C and C++ alike
 * read it (network/tarnwick.h includes it). */

#ifndef TARNWICK_NETWORK_EXPORT_H_
#define TARNWICK_NETWORK_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_NETWORK_API __attribute__((visibility("default")))
#else
#define TARNWICK_NETWORK_API
#endif

#endif /* TARNWICK_NETWORK_EXPORT_H_ */

// The process runner lives with the rest of the shared test support.

#ifndef TARNWICK_TESTS_PROCESS_H_
#define TARNWICK_TESTS_PROCESS_H_

#include "tests/support/process.h"

#endif  // TARNWICK_TESTS_PROCESS_H_

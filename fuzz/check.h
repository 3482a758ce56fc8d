// Stops the fuzzer with a message when an expectation fails.
#pragma once

#include <cstdio>
#include <cstdlib>

// The do-while(false) makes each use a single statement that takes a semicolon and stays whole
// under an unbraced if; #condition prints the check as written, and abort ends the run on that
// input.
#define FUZZ_CHECK(condition, what)                                        \
    do {                                                                   \
        if (!(condition)) {                                                \
            std::fprintf(stderr, "mismatch: %s (%s)\n", what, #condition); \
            std::abort();                                                  \
        }                                                                  \
    } while (false)

#pragma once

#include <cstdio>

// The tally of a check program: every check counts, and a failed one says what it expected.
inline int g_passed = 0;
inline int g_failed = 0;

inline void check(bool ok, const char* what) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAILED: %s\n", what);
    }
}

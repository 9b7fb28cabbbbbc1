// A case for a server or compositor this machine cannot run is skipped, or fails where every
// one is required (PALCYCLE_E2E_ALL_SERVERS=1, as in CI), so that nothing is skipped unnoticed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// `why_not` is empty when the case can run, otherwise the reason it cannot.
#define SKIP_UNLESS_AVAILABLE(why_not)                                \
    do {                                                              \
        const std::string why = (why_not);                            \
        if (!why.empty()) {                                           \
            if (std::getenv("PALCYCLE_E2E_ALL_SERVERS") != nullptr) { \
                FAIL() << why;                                        \
            }                                                         \
            GTEST_SKIP() << why;                                      \
        }                                                             \
    } while (false)

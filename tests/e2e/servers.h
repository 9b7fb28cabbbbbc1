// The X servers every end-to-end case runs on, as a test parameter.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "harness.h"

namespace e2e {

// Every desktop the picture is checked on.
inline const auto all_servers =
    ::testing::Values(server_kind::xvfb_640x480, server_kind::xvfb_1920x1080,
                      server_kind::xvfb_3840x2160, server_kind::xvfb_320x240, server_kind::xorg,
                      server_kind::xorg_openbox, server_kind::xwayland, server_kind::sway);

// One of each kind of server, for cases about starting and ending, which the screen's size does
// not change; Xvfb at the picture's own size.
inline const auto server_families =
    ::testing::Values(server_kind::xvfb_640x480, server_kind::xorg, server_kind::xorg_openbox,
                      server_kind::xwayland, server_kind::sway);

inline void PrintTo(server_kind kind, std::ostream *os) { *os << name_of(kind); }

// A case for a server this machine cannot run is skipped, or fails where every server is
// required (PALCYCLE_E2E_ALL_SERVERS=1, as in CI), so that nothing is skipped unnoticed.
#define SKIP_UNLESS_SERVER_AVAILABLE(kind)                            \
    do {                                                              \
        const std::string why = why_unavailable(kind);                \
        if (!why.empty()) {                                           \
            if (std::getenv("PALCYCLE_E2E_ALL_SERVERS") != nullptr) { \
                FAIL() << why;                                        \
            }                                                         \
            GTEST_SKIP() << why;                                      \
        }                                                             \
    } while (false)

}  // namespace e2e

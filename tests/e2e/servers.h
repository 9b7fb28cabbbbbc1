// The X servers every end-to-end case runs on, as a test parameter.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "harness.h"
#include "skip.h"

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

#define SKIP_UNLESS_SERVER_AVAILABLE(kind) SKIP_UNLESS_AVAILABLE(why_unavailable(kind))

}  // namespace e2e

// The real program on the tests' own compositor, and its buffers read back as pictures, for
// every case that runs it there.
#pragma once

#include <chrono>
#include <optional>

#include "fake_compositor.h"
#include "process.h"
#include "wayland_harness.h"

namespace fake_wl {

// The program as its session would start it: WAYLAND_DISPLAY set, DISPLAY not, and `more`
// besides. Its stderr is collected; if still running at the end, it is killed.
e2e::launch_plan program_on(const compositor &on, const e2e::environment &more = {});

wl_e2e::screenshot as_screenshot(const shown &buffer);

struct reading {
    std::optional<shown> buffer;  // the last one committed
    wl_e2e::decoded picture;
};

// Commits until one shows the stripes exactly at `where`, in the buffer's own pixels: the first
// palette is all black, and a buffer from before a change of size shows them elsewhere. The
// last failure if none does.
reading wait_for_stripes(compositor &fake, const wl_e2e::placement &where,
                         std::chrono::milliseconds limit);

}  // namespace fake_wl

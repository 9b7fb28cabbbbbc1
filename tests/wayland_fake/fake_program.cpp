/*
 * Launches the program against the fake compositor and reads what it commits back as decoded
 * pictures. The launch plan carries the compositor's directory and socket name to the program;
 * from then on the two sides meet only through commits. The wait loop takes those by serial
 * number, turns each into a screenshot and decodes it until one matches or time runs out.
 */
#include "fake_program.h"

#include <cstdint>
#include <utility>

namespace fake_wl {

e2e::launch_plan program_on(const compositor &on, const e2e::environment &more) {
    e2e::launch_plan plan;
    plan.argv = {PALCYCLE_BINARY};
    plan.env = {{"XDG_RUNTIME_DIR", on.runtime_dir()},
                {"WAYLAND_DISPLAY", on.socket_name()},
                {"HOME", on.runtime_dir()},
                {"PATH", "/usr/bin:/bin"}};
    plan.env.insert(plan.env.end(), more.begin(), more.end());
    plan.err = e2e::stream::capture();
    return plan;
}

wl_e2e::screenshot as_screenshot(const shown &buffer) {
    wl_e2e::screenshot shot{buffer.width, buffer.height, {}};
    shot.pixels.reserve(buffer.pixels.size());
    for (const std::uint32_t p : buffer.pixels) {
        // Each cast keeps the low byte, so 0x00123456 gives 0x12, 0x34, 0x56.
        shot.pixels.push_back({static_cast<std::uint8_t>(p >> 16),
                               static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)});
    }
    return shot;
}

reading wait_for_stripes(compositor &fake, const wl_e2e::placement &where,
                         std::chrono::milliseconds limit) {
    using steady = std::chrono::steady_clock;
    reading last;
    // Stands as the error when no commit with readable pixels arrives in time.
    last.picture.error = "nothing was committed";
    const auto deadline = steady::now() + limit;
    for (unsigned long long seen = 0; steady::now() < deadline;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        std::optional<shown> next = fake.wait_for_commit(seen, left);
        if (!next) {
            break;
        }
        seen = next->serial;
        if (next->pixels.empty()) {
            continue;  // destroyed since, for buffers of a new size
        }
        last.picture = wl_e2e::decode(as_screenshot(*next), where, wl_e2e::picture::stripes);
        // Kept even when decoding failed, so the caller can report the last mismatch.
        last.buffer = std::move(next);
        if (last.picture.ok) {
            break;
        }
    }
    return last;
}

}  // namespace fake_wl

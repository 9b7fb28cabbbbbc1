#include "key_runs.h"

#include <X11/keysym.h>

#include <cstdint>
#include <thread>

#include "harness.h"
#include "process_stats.h"
#include "screen_reader.h"
#include "trace_file.h"
#include "traced_program.h"

namespace figures {

namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point from_ns(std::int64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(ns)));
}

}  // namespace

std::optional<key_run> run_keys(e2e::x_server &server, e2e::x_client &client, screen_reader &reader,
                                int run) {
    const trace_file trace;
    traced_program p(PALCYCLE_PROGRAM, nullptr, server.display(), trace.path());
    const first_picture shown = wait_for_first_picture(reader, "palcycle");
    if (!shown.window) {
        return std::nullopt;
    }
    const std::uint64_t first_shown_ust = trace.log().first_shown_ust;
    client.tap(XK_space);
    if (!wait_for_picture(reader, e2e::decode_rings, 5s)) {
        return std::nullopt;
    }
    // Steps of 1.7 ms move the last key through every part of the frame over ten runs.
    std::this_thread::sleep_for(200ms + std::chrono::microseconds(1700 * run));
    const auto key = std::chrono::steady_clock::now();
    client.tap(XK_space);
    const bool clean_exit = p.exits_cleanly_within(5s);
    const auto exited = std::chrono::steady_clock::now();
    if (!clean_exit || first_shown_ust == 0) {
        return std::nullopt;
    }
    const auto seen = from_ns(trace.log().key_seen_ns);
    const auto first = from_ns(static_cast<std::int64_t>(first_shown_ust) * 1000);
    return key_run{ms_between(p.launched(), first), ms_between(p.launched(), shown.read_back),
                   ms_between(key, exited), ms_between(key, seen), ms_between(seen, exited)};
}

}  // namespace figures

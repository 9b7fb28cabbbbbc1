/*
 * Times one run of palcycle from launch to exit. The watch waits for the first picture, a space
 * brings the second for the screen reader to find, and another space ends the program. A step that
 * fails or times out gives up the run.
 */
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
                                first_picture_watch &watch, int run) {
    // Made before the program, which is launched with its path.
    const trace_file trace;
    traced_program p(PALCYCLE_PROGRAM, nullptr, server.display(), trace.path());
    const std::optional<first_picture_times> first = watch.watch(p, trace, 20s);
    if (!first || !reader.find_full_screen_window("palcycle")) {
        return std::nullopt;
    }
    client.tap(XK_space);
    if (!wait_for_picture(reader, e2e::decode_rings, 5s)) {
        return std::nullopt;
    }
    // Steps of 1.7 ms move the last key through every part of the frame over ten runs.
    std::this_thread::sleep_for(200ms + std::chrono::microseconds(1700 * run));
    // Taken before the tap, so that sending the key counts too.
    const auto key = std::chrono::steady_clock::now();
    client.tap(XK_space);
    const bool clean_exit = p.exits_cleanly_within(5s);
    const auto exited = std::chrono::steady_clock::now();
    if (!clean_exit) {
        return std::nullopt;
    }
    // The tracer's stamp is taken as steady-clock time: key at 0 ms, seen at 3, exit at 20 gives
    // 20, 3 and 17.
    const auto seen = from_ns(trace.log().key_seen_ns);
    return key_run{*first, ms_between(key, exited), ms_between(key, seen),
                   ms_between(seen, exited)};
}

}  // namespace figures

// Waiting for something to come true, a little at a time, up to a limit.
#pragma once

#include <time.h>

#include <chrono>

namespace e2e {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls `probe` until it returns a value or `limit` passes.
template <typename F>
auto poll_until(milliseconds limit, F probe) -> decltype(probe()) {
    const auto deadline = steady::now() + limit;
    for (;;) {
        auto result = probe();
        if (result || steady::now() >= deadline) {
            return result;
        }
        struct timespec pause = {0, 5'000'000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace e2e

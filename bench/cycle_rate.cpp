// Figures for the real program under a private Xvfb: how fast the palette turns against the
// display's vblank rate in the same run, and the processor time it costs while cycling.
// Prints figures; it passes no judgement.
#include <cstdio>
#include <thread>

#include "harness.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

struct sample {
    double rotations_per_vblank;
    double vblank_hz;
    double cpu_percent;
};

decoded stripes_now(x_client &client, unsigned long window) {
    return wait_for_stripes(client, window, 2s);
}

// Each call starts a server and a program of its own, both destroyed on return, so no run inherits
// the palette position of the one before. The result is empty when no first picture appears, when
// a reading of the stripes fails, or when the vblank counter can't be read at either end.
std::optional<sample> measure_once(std::chrono::seconds span) {
    x_server server;
    x_client client(server.display());
    demo_process demo(server.display());
    const started start = wait_for_first_picture(client, demo);
    if (!start.window) {
        std::fprintf(stderr, "%s\n", start.error.c_str());
        return std::nullopt;
    }
    const unsigned long window = *start.window;
    std::this_thread::sleep_for(500ms);  // past start-up
    decoded previous = stripes_now(client, window);
    const auto msc_start = client.vblank_counter(window);
    const auto cpu_start = demo.cpu_time();
    const auto wall_start = steady::now();
    long rotations = 0;
    // The span is tested only before each sleep, so the last pass can run beyond it. The CPU
    // figure therefore divides by the time really elapsed, not by `span`.
    while (steady::now() - wall_start < span) {
        std::this_thread::sleep_for(1s);  // well under the 256 frames of one full turn
        const decoded now = stripes_now(client, window);
        if (!now.ok || !previous.ok) {
            return std::nullopt;
        }
        // The palette wraps at 256, and `%` keeps the sign of a negative left side in C++, so 256
        // is added first. Offsets 250 then 54 give 54 - 250 + 256 = 60 rotations. A full turn
        // between two readings would count as nothing, hence the short sleep.
        rotations += (now.offset - previous.offset + 256) % 256;
        previous = now;
    }
    const auto msc_end = client.vblank_counter(window);
    const auto cpu_end = demo.cpu_time();
    const double wall = std::chrono::duration<double>(steady::now() - wall_start).count();
    if (!msc_start || !msc_end) {
        return std::nullopt;
    }
    const double vblanks = static_cast<double>(msc_end->first - msc_start->first);
    // The stamps that come with the counter are in microseconds, so the vblank rate rests on the
    // server's own clock readings and not on `wall`.
    const double ust_seconds = static_cast<double>(msc_end->second - msc_start->second) / 1e6;
    return sample{static_cast<double>(rotations) / vblanks, vblanks / ust_seconds,
                  100.0 * std::chrono::duration<double>(cpu_end - cpu_start).count() / wall};
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    std::printf("%-4s %22s %12s %18s\n", "run", "rotations per vblank", "vblank Hz",
                "CPU % of one core");
    // A failed run gets its own row and the rest still go ahead; the exit status stays 0 either
    // way. An argument that isn't a number becomes 0 and prints the heading alone.
    for (int run = 1; run <= runs; ++run) {
        const auto s = measure_once(10s);
        if (!s) {
            std::printf("%-4d %22s\n", run, "failed");
            continue;
        }
        std::printf("%-4d %22.4f %12.2f %18.2f\n", run, s->rotations_per_vblank, s->vblank_hz,
                    s->cpu_percent);
    }
    return 0;
}

// palcycle: a palette-cycling demonstration in 640x480 with 256 colours.

#include <allegro.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "colour/colour.h"
#include "demo/key_wait.h"
#include "demo/pictures.h"
#include "demo/stop_request.h"
#include "pacing/frame_pacer.h"
#include "x11/background_duties.h"
#include "x11/connection.h"
#include "x11/vblank_source.h"

namespace {

std::unique_ptr<x11::vblank_source> display_frames;
std::unique_ptr<pacing::frame_pacer> pacer;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "palcycle: %s\n", what.c_str());
    std::exit(EXIT_FAILURE);
}

// The library's own reason where it gives one, and what is wrong with the X display if anything.
std::string library_reason() {
    const std::string library = allegro_error;
    const std::string display = x11::connection_problem();
    if (library.empty()) {
        return display.empty() ? "no reason given" : display;
    }
    return display.empty() ? library : library + " (" + display + ")";
}

// The display has gone, and there is nothing left to restore: the library would only stall on
// the dead connection. Either thread may get here first; only one message is written.
[[noreturn]] void exit_display_lost() {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        static const char message[] = "palcycle: lost the connection to the X server\n";
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    }
    std::_Exit(EXIT_FAILURE);
}

// The library loads a palette at once; the wait for the display's next frame happens here.
void load_on_next_frame(const RGB *palette) {
    if (pacer->wait_for_frame()) {
        set_palette_range(palette, 0, PAL_SIZE - 1, FALSE);
    } else if (display_frames->connection_lost()) {
        exit_display_lost();
    }
}

void start_display() {
    x11::take_over_background_duties();
    if (allegro_init() != 0) {
        fail("cannot start the Allegro library: " + library_reason());
    }
    if (install_keyboard() != 0) {
        fail("cannot install the keyboard handler: " + library_reason());
    }
    if (set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0) != 0) {
        fail("cannot set the 640x480 256-colour mode: " + library_reason());
    }
    x11::call_when_connection_breaks(exit_display_lost);
    if (!install_stop_handlers()) {
        fail("cannot set up signal handling");
    }
    display_frames = std::make_unique<x11::vblank_source>(x11::program_window(), stop_wake_fd());
    pacer =
        std::make_unique<pacing::frame_pacer>(*display_frames, display_frames->refresh_period());
    palette_loader = load_on_next_frame;
}

// Leaves by the way the demo was asked to stop: a signal ends the process with that signal,
// after the library has restored the display.
int finish() {
    const int signal_number = stop_signal();
    if (signal_number != 0) {
        allegro_exit();
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main() {
    start_display();
    set_palette(black_palette);
    build_palette(pal);
    set_palette(pal);
    draw_stripes(screen);
    cycle_until_key();
    if (!stop_requested()) {
        draw_rings(screen);
        cycle_until_key();
    }
    return finish();
}

// palcycle: a palette-cycling demonstration in 640x480 with 256 colours.

#include <allegro.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "colour/colour.h"
#include "demo/key_wait.h"
#include "demo/pictures.h"
#include "demo/stop_request.h"
#include "pacing/frame_pacer.h"
#include "x11/background_duties.h"
#include "x11/connection.h"
#include "x11/mode_guardian.h"
#include "x11/vblank_source.h"

namespace {

std::unique_ptr<x11::vblank_source> display_frames;
std::unique_ptr<pacing::frame_pacer> pacer;

// True when the process cannot get a few more megabytes, as much as any start-up step asks for
// at once. The library's errno from a failed allocation rarely survives to its caller.
bool memory_is_short() {
    constexpr std::size_t start_up_block = 4u << 20;
    void *probe = std::malloc(start_up_block);
    std::free(probe);
    return probe == nullptr;
}

// The library reports nothing but a short text of its own; running out of file descriptors or
// memory says more to a user.
std::string cause(int saved_errno) {
    if (saved_errno == EMFILE || saved_errno == ENFILE || saved_errno == ENOMEM) {
        return std::strerror(saved_errno);
    }
    if (memory_is_short()) {
        return std::strerror(ENOMEM);
    }
    const std::string library = allegro_error;
    return library.empty() ? "no reason given" : library;
}

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "palcycle: %s\n", what.c_str());
    allegro_exit();
    x11::dismiss_mode_guardian();
    std::exit(EXIT_FAILURE);
}

// The display has gone, and there is nothing left to restore: the library would only stall on
// the dead connection. Either thread may get here first. The first writes the one message and
// ends the process; the other waits for that rather than ending it before the message is out.
[[noreturn]] void exit_display_lost() {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) {
        for (;;) {
            pause();
        }
    }
    // Xlib also gives up on a connection when it cannot allocate for it.
    const std::string message = memory_is_short()
                                    ? "palcycle: lost the connection to the X server: " +
                                          std::string(std::strerror(ENOMEM)) + "\n"
                                    : "palcycle: lost the connection to the X server\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message.data(), message.size());
    _exit(EXIT_FAILURE);
}

// The library loads a palette at once; the wait for the display's next frame happens here.
void load_on_next_frame(const RGB *palette) {
    if (pacer->wait_for_frame()) {
        set_palette_range(palette, 0, PAL_SIZE - 1, FALSE);
    } else if (display_frames->connection_lost()) {
        exit_display_lost();
    }
}

void check_display() {
    const std::string problem = x11::connection_problem();
    if (!problem.empty()) {
        std::fprintf(stderr, "palcycle: %s\n", problem.c_str());
        std::exit(EXIT_FAILURE);
    }
}

void start_library() {
    x11::take_over_background_duties();
    errno = 0;
    if (allegro_init() != 0) {
        const int saved_errno = errno;
        const std::string display = x11::connection_problem();
        fail("cannot open the X display: " + (display.empty() ? cause(saved_errno) : display));
    }
    errno = 0;
    if (install_keyboard() != 0) {
        fail("cannot read the keyboard: " + cause(errno));
    }
    const int pipe_error = install_stop_handlers();
    if (pipe_error != 0) {
        fail(std::string("cannot set up signal handling: ") + std::strerror(pipe_error));
    }
}

void set_demo_mode() {
    errno = 0;
    if (set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0) != 0) {
        fail("no 640x480 256-colour display mode: " + cause(errno));
    }
    display_frames = std::make_unique<x11::vblank_source>(x11::program_window(), stop_wake_fd());
    pacer =
        std::make_unique<pacing::frame_pacer>(*display_frames, display_frames->refresh_period());
    palette_loader = load_on_next_frame;
}

// Gives the display back and leaves: by the signal that asked the demo to stop, if one did,
// otherwise with success.
int finish() {
    hold_stop_signals_for_shutdown();
    allegro_exit();
    x11::dismiss_mode_guardian();
    end_by_stop_signal();
    return EXIT_SUCCESS;
}

}  // namespace

int main() {
    hold_stop_signals();
    x11::call_when_connection_breaks(exit_display_lost);
    check_display();
    x11::start_mode_guardian();
    start_library();
    x11::wait_for_mode_guardian();
    if (stop_requested()) {
        return finish();
    }
    set_demo_mode();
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

// palcycle: a palette-cycling demonstration in 640x480 with 256 colours.

#include <allegro.h>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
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

// Every message is one line on stderr, written with one writev(2) from the texts as they are:
// nothing is allocated, so it gets out when memory has run out, and from inside Xlib's
// I/O-error handler. `why`, when given, follows `what` after a colon.
void say(const char *what, const char *why = nullptr) {
    const char *const pieces[] = {"palcycle: ", what, why != nullptr ? ": " : "",
                                  why != nullptr ? why : "", "\n"};
    iovec parts[std::size(pieces)];
    for (std::size_t i = 0; i < std::size(pieces); ++i) {
        parts[i] = {const_cast<char *>(pieces[i]), std::strlen(pieces[i])};
    }
    [[maybe_unused]] const ssize_t written =
        writev(STDERR_FILENO, parts, static_cast<int>(std::size(parts)));
}

// The error's own text, untranslated and static: strerror may allocate for one it does not know.
const char *description(int error) {
    const char *text = strerrordesc_np(error);
    return text != nullptr ? text : "unknown error";
}

// True when the process cannot get a few more megabytes, as much as any start-up step asks for
// at once. The library's errno from a failed allocation rarely survives to its caller. The
// probe maps the block as malloc would, but straight from the kernel, so that it is safe where
// malloc is not and leaves the heap as it was.
bool memory_is_short() {
    constexpr std::size_t start_up_block = 4u << 20;
    void *probe =
        mmap(nullptr, start_up_block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) {
        return true;
    }
    munmap(probe, start_up_block);
    return false;
}

// The library reports nothing but a short text of its own; running out of file descriptors or
// memory says more to a user.
const char *cause(int saved_errno) {
    if (saved_errno == EMFILE || saved_errno == ENFILE || saved_errno == ENOMEM) {
        return description(saved_errno);
    }
    if (memory_is_short()) {
        return description(ENOMEM);
    }
    return allegro_error[0] != '\0' ? allegro_error : "no reason given";
}

[[noreturn]] void fail(const char *what, const char *why) {
    say(what, why);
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
    say("lost the connection to the X server", memory_is_short() ? description(ENOMEM) : nullptr);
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
        say(problem.c_str());
        std::exit(EXIT_FAILURE);
    }
}

void start_library() {
    x11::take_over_background_duties();
    errno = 0;
    if (allegro_init() != 0) {
        const int saved_errno = errno;
        // Where memory is short even the question may fail; the cause is then known.
        std::string display;
        try {
            display = x11::connection_problem();
        } catch (const std::bad_alloc &) {
            fail("cannot open the X display", description(ENOMEM));
        }
        fail("cannot open the X display", display.empty() ? cause(saved_errno) : display.c_str());
    }
    errno = 0;
    if (install_keyboard() != 0) {
        fail("cannot read the keyboard", cause(errno));
    }
    const int pipe_error = install_stop_handlers();
    if (pipe_error != 0) {
        fail("cannot set up signal handling", description(pipe_error));
    }
}

void set_demo_mode() {
    errno = 0;
    if (set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0) != 0) {
        fail("no 640x480 256-colour display mode", cause(errno));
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

// palcycle: a palette-cycling demonstration in 640x480 with 256 colours.

#include <allegro.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "colour/colour.h"
#include "demo/key_wait.h"
#include "demo/pictures.h"
#include "demo/stop_request.h"
#include "display/driver.h"
#include "display/messages.h"
#include "display/open_backend.h"

namespace {

// The library reports nothing but a short text of its own; running out of file descriptors or
// memory says more to a user.
const char *cause(int saved_errno) {
    if (saved_errno == EMFILE || saved_errno == ENFILE || saved_errno == ENOMEM) {
        return display::description(saved_errno);
    }
    if (display::memory_is_short()) {
        return display::description(ENOMEM);
    }
    return allegro_error[0] != '\0' ? allegro_error : "no reason given";
}

[[noreturn]] void fail(const char *what, const char *why) {
    display::say(what, why);
    allegro_exit();
    std::exit(EXIT_FAILURE);
}

// The palette goes to the display at its next frame: the load waits for it.
void load_on_next_frame(const RGB *palette) { set_palette(palette); }

// A configuration file naming a driver the program does not have ends it before anything is
// shown: the library would otherwise fail without a reason, or quietly pick another driver.
void check_configured_drivers() {
    const std::string problem = display::configured_driver_problem();
    if (!problem.empty()) {
        display::say(problem.c_str());
        std::exit(EXIT_FAILURE);
    }
}

void open_display() {
    std::unique_ptr<display::backend> shown_by = display::open_backend();
    if (!shown_by) {
        std::exit(EXIT_FAILURE);
    }
    display::install_drivers(std::move(shown_by));
}

// Before anything that may wait on the X server: a stop signal must end even a start-up that
// a server which stopped answering holds up.
void catch_stop_signals() {
    const int error = install_stop_handlers();
    if (error != 0) {
        display::say("cannot set up signal handling", display::description(error));
        std::exit(EXIT_FAILURE);
    }
    display::set_wake_fd(stop_wake_fd());
}

void start_library() {
    errno = 0;
    if (allegro_init() != 0) {
        fail("cannot start the display", cause(errno));
    }
    errno = 0;
    if (install_keyboard() != 0) {
        fail("cannot read the keyboard", cause(errno));
    }
    catch_close_button();
}

void set_demo_mode() {
    errno = 0;
    if (set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0) != 0) {
        fail("no 640x480 256-colour display mode", cause(errno));
    }
    palette_loader = load_on_next_frame;
}

// Takes the display down and leaves: by the signal that asked the demo to stop, if one did,
// otherwise with success.
int finish() {
    hold_stop_signals_for_shutdown();
    allegro_exit();
    end_by_stop_signal();
    return EXIT_SUCCESS;
}

}  // namespace

int main() try {
    // An allocation of the program's own that fails ends it with the line for memory at once:
    // a bad_alloc thrown may find no memory left to be thrown with, and end in terminate().
    std::set_new_handler(display::exit_out_of_memory);
    hold_stop_signals();
    catch_stop_signals();
    check_configured_drivers();
    open_display();
    start_library();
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
} catch (const std::bad_alloc &) {
    display::say("cannot start", display::description(ENOMEM));
    return EXIT_FAILURE;
}

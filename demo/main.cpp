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
#include "display/backend_choice.h"
#include "display/driver.h"
#include "display/messages.h"
#include "wayland/connection.h"
#include "wayland/wayland_backend.h"
#include "x11/connection.h"
#include "x11/x11_backend.h"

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

// The window system to show the demo on: the one the session runs, or the one the
// configuration file names; when the first cannot be reached, the other, if there is one.
std::unique_ptr<display::backend> connect(display::window_system system, std::string &problem) {
    if (system == display::window_system::wayland) {
        const wayland::opened_connection opened = wayland::connect_to_compositor();
        problem = opened.problem;
        return opened.display != nullptr ? wayland::make_backend(opened.display) : nullptr;
    }
    const x11::opened_connection opened = x11::connect_to_display();
    problem = opened.problem;
    return opened.connection != nullptr ? x11::make_backend(opened.connection) : nullptr;
}

void open_display() {
    const display::backend_order order =
        display::choose_backends(display::current_backend_setting());
    if (order.to_try.empty()) {
        display::say(order.problem.c_str());
        std::exit(EXIT_FAILURE);
    }
    for (std::size_t k = 0; k < order.to_try.size(); ++k) {
        std::string problem;
        std::unique_ptr<display::backend> shown_by = connect(order.to_try[k], problem);
        if (shown_by) {
            display::install_drivers(std::move(shown_by));
            return;
        }
        if (k + 1 == order.to_try.size()) {
            display::say(problem.c_str());
        } else {
            const std::string line =
                problem + "; trying " + display::display_name_of(order.to_try[k + 1]) + " instead";
            display::say(line.c_str());
        }
    }
    std::exit(EXIT_FAILURE);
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
    hold_stop_signals();
    catch_stop_signals();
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

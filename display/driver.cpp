#include "display/driver.h"

#include <allegro.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "display/config_file.h"
#include "display/messages.h"

namespace display {

namespace {

std::unique_ptr<backend> shown_by;
int wake = -1;
void (*close_callback)() = nullptr;
RGB palette[PAL_SIZE];
// The screen's drawing routines: the library's own for 8-bit memory bitmaps, but for the one
// that says a row has been written to, which tells the backend to show it.
GFX_VTABLE screen_vtable;

// The library calls the drivers from C: no exception may leave them. The only one that can
// arise is running out of memory, which ends the program with a fixed line.
template <typename F>
auto guarded(F work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc &) {
        exit_out_of_memory();
    }
}

// Why the screen cannot be shown, as the library passes it on to the program.
void tell_library(const std::string &why) {
    ustrzcpy(allegro_error, ALLEGRO_ERROR_SIZE, why.c_str());
}

// Every drawing routine asks for the address of each row it writes to through here.
std::uintptr_t screen_row(BITMAP *bitmap, int row) {
    shown_by->picture_changed();
    return reinterpret_cast<std::uintptr_t>(bitmap->line[row]);
}

void screen_row_done(BITMAP * /*bitmap*/) {}

BITMAP *make_screen(int width, int height) {
    BITMAP *screen_bitmap = create_bitmap_ex(8, width, height);
    if (screen_bitmap == nullptr) {
        return nullptr;
    }
    clear_bitmap(screen_bitmap);
    screen_vtable = *screen_bitmap->vtable;
    screen_vtable.unwrite_bank = reinterpret_cast<void *>(screen_row_done);
    screen_bitmap->vtable = &screen_vtable;
    screen_bitmap->write_bank = reinterpret_cast<void *>(screen_row);
    screen_bitmap->read_bank = reinterpret_cast<void *>(screen_row);
    return screen_bitmap;
}

BITMAP *start_screen(int width, int height, int virtual_width, int virtual_height, int depth,
                     bool windowed) {
    if (depth != 8) {
        tell_library("only 256 colours are offered");
        return nullptr;
    }
    if (width <= 0 || height <= 0 || virtual_width > width || virtual_height > height) {
        tell_library("no such screen size");
        return nullptr;
    }
    BITMAP *screen_bitmap = make_screen(width, height);
    if (screen_bitmap == nullptr) {
        tell_library(description(ENOMEM));
        return nullptr;
    }
    const source_picture picture{screen_bitmap->line, width, height};
    const std::string problem = shown_by->open(picture, windowed);
    if (!problem.empty()) {
        destroy_bitmap(screen_bitmap);
        tell_library(problem);
        return nullptr;
    }
    gfx_driver->w = width;
    gfx_driver->h = height;
    gfx_driver->linear = TRUE;
    gfx_driver->windowed = windowed ? TRUE : FALSE;
    return screen_bitmap;
}

BITMAP *start_full_screen(int w, int h, int v_w, int v_h, int depth) {
    return guarded([&] { return start_screen(w, h, v_w, v_h, depth, false); });
}

BITMAP *start_window(int w, int h, int v_w, int v_h, int depth) {
    return guarded([&] { return start_screen(w, h, v_w, v_h, depth, true); });
}

// The library frees the screen bitmap itself once this returns.
void stop_screen(BITMAP * /*screen_bitmap*/) { shown_by->close(); }

void wait_for_retrace() {
    guarded([] { shown_by->wait_for_frame(); });
}

void load_palette(const RGB *entries, int from, int to, int retrace_sync) {
    for (int k = from; k <= to; ++k) {
        palette[k] = entries[k];
    }
    guarded([retrace_sync] {
        shown_by->set_palette(palette);
        if (retrace_sync != 0) {
            shown_by->wait_for_frame();
        } else {
            shown_by->handle_input();
        }
    });
}

GFX_DRIVER make_gfx_driver(int id, const char *name, BITMAP *(*start)(int, int, int, int, int)) {
    GFX_DRIVER driver{};
    driver.id = id;
    driver.name = driver.desc = driver.ascii_name = name;
    driver.init = start;
    driver.exit = stop_screen;
    driver.vsync = wait_for_retrace;
    driver.set_palette = load_palette;
    return driver;
}

GFX_DRIVER full_screen_driver =
    make_gfx_driver(full_screen_driver_id, "palcycle full screen", start_full_screen);
GFX_DRIVER window_driver = make_gfx_driver(window_driver_id, "palcycle window", start_window);

int start_keyboard() { return shown_by ? 0 : -1; }
void stop_keyboard() {}
void poll_keyboard_input() {
    guarded([] { shown_by->handle_input(); });
}

KEYBOARD_DRIVER make_keyboard_driver() {
    KEYBOARD_DRIVER driver{};
    driver.id = keyboard_driver_id;
    driver.name = driver.desc = driver.ascii_name = "palcycle keyboard";
    // Held keys repeat as the window system repeats them. Claiming that the keyboard repeats
    // by itself would only make the library start a timer to repeat them again.
    driver.autorepeat = FALSE;
    driver.init = start_keyboard;
    driver.exit = stop_keyboard;
    driver.poll = poll_keyboard_input;
    return driver;
}

KEYBOARD_DRIVER keyboard_driver_of_ours = make_keyboard_driver();

SYSTEM_DRIVER system_driver_of_ours;

int start_system() { return shown_by ? 0 : -1; }
void stop_system() {}

// The library's configuration file, where it looks for one on Unix.
int find_config_file(char *dest, const char *resource, int size) {
    if (std::strcmp(resource, "allegro.cfg") != 0) {
        return -1;
    }
    const std::string path = config_file_path();
    if (path.empty()) {
        return -1;
    }
    ustrzcpy(dest, size, path.c_str());
    return 0;
}

int find_resource(char *dest, const char *resource, int size) {
    return guarded([=] { return find_config_file(dest, resource, size); });
}

int keep_close_callback(void (*proc)()) {
    close_callback = proc;
    return 0;
}

int true_colour_depth() { return 32; }

}  // namespace

void key_pressed(int buffer_code) { simulate_keypress(buffer_code); }

int key_press(std::uint32_t plain, held_modifiers held, std::uint32_t typed) {
    switch (key_meaning_of(plain, held)) {
        case key_meaning::ignored:
            return 0;
        case key_meaning::stop_request:
            kill(getpid(), SIGTERM);
            return 0;
        case key_meaning::counts:
            break;
    }
    const int code = buffer_code_of(typed != 0 ? typed : plain);
    key_pressed(code);
    return code;
}

void close_requested() {
    if (close_callback != nullptr) {
        close_callback();
    }
}

int wake_fd() { return wake; }

std::string configured_driver_problem() {
    return driver_setting_problem(config_file_text(),
                                  {system_drivers_named, graphics_drivers_named});
}

void set_wake_fd(int fd) { wake = fd; }

}  // namespace display

// The library looks for its drivers in these lists; the program's own replace its defaults.
extern "C" {
_DRIVER_INFO _gfx_driver_list[] = {
    {display::full_screen_driver_id, &display::full_screen_driver, TRUE},
    {display::window_driver_id, &display::window_driver, FALSE},
    {0, nullptr, 0}};
_DRIVER_INFO _keyboard_driver_list[] = {
    {display::keyboard_driver_of_ours.id, &display::keyboard_driver_of_ours, TRUE},
    {0, nullptr, 0}};
_DRIVER_INFO _system_driver_list[] = {
    {display::system_driver_id, &display::system_driver_of_ours, TRUE}, {0, nullptr, 0}};
}

namespace display {

void install_drivers(std::unique_ptr<backend> backend_to_use) {
    shown_by = std::move(backend_to_use);
    // Everything the program does not need stays as the library has it without a platform.
    system_driver_of_ours = system_none;
    system_driver_of_ours.id = system_driver_id;
    system_driver_of_ours.name = system_driver_of_ours.desc = system_driver_of_ours.ascii_name =
        "palcycle";
    system_driver_of_ours.init = start_system;
    system_driver_of_ours.exit = stop_system;
    system_driver_of_ours.find_resource = find_resource;
    system_driver_of_ours.set_close_button_callback = keep_close_callback;
    system_driver_of_ours.desktop_color_depth = true_colour_depth;
    system_driver_of_ours.gfx_drivers = [] { return _gfx_driver_list; };
    system_driver_of_ours.keyboard_drivers = [] { return _keyboard_driver_list; };
}

}  // namespace display

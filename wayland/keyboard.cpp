#include "wayland/keyboard.h"

#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "display/backend.h"
#include "display/keys.h"
#include "display/messages.h"

namespace wayland {

// Events the program has no use for are taken and dropped.
struct keyboard::listeners {
    static const wl_seat_listener for_seat;
    static const wl_keyboard_listener for_keyboard;
    static const wl_pointer_listener for_pointer;
};

namespace {

keyboard *self(void *data) { return static_cast<keyboard *>(data); }

// xkbcommon would write its complaints about a keymap on stderr; the program says in its own
// one line what they come to.
void keep_quiet(xkb_context * /*context*/, xkb_log_level /*level*/, const char * /*format*/,
                va_list /*arguments*/) {}

// Called through a volatile pointer, so that the compiler cannot take the probe below for an
// allocation it may leave out.
void *(*volatile allocate)(std::size_t) = std::malloc;

// Whether memory is short now: a heap block of the size a keymap's compiler asks for, or a few
// megabytes from the kernel, cannot be had.
bool memory_ran_out() {
    constexpr std::size_t compiler_block = 64u << 10;
    void *probe = allocate(compiler_block);
    if (probe == nullptr) {
        return true;
    }
    std::free(probe);
    return display::memory_is_short();
}

// Without a keymap no key can be read, and no key could end the demo.
[[noreturn]] void exit_keymap_unusable(const char *why) {
    display::say("cannot read the keyboard", why);
    _exit(EXIT_FAILURE);
}

}  // namespace

const wl_seat_listener keyboard::listeners::for_seat = {
    .capabilities =
        [](void *data, wl_seat *seat, std::uint32_t capabilities) {
            self(data)->take_capabilities(seat, capabilities);
        },
    .name = [](void *, wl_seat *, const char *) {}};

const wl_keyboard_listener keyboard::listeners::for_keyboard = {
    .keymap = [](void *data, wl_keyboard *, std::uint32_t format, std::int32_t fd,
                 std::uint32_t size) { self(data)->take_keymap(format, fd, size); },
    .enter = [](void *data, wl_keyboard *, std::uint32_t, wl_surface *surface,
                wl_array *) { self(data)->focused_ = surface == self(data)->surface_; },
    .leave =
        [](void *data, wl_keyboard *, std::uint32_t, wl_surface *) {
            self(data)->focused_ = false;
            self(data)->repeat_key_ = 0;
        },
    .key = [](void *data, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t key,
              std::uint32_t state) { self(data)->take_key(key, state); },
    .modifiers =
        [](void *data, wl_keyboard *, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
           std::uint32_t locked, std::uint32_t group) {
            if (self(data)->state_) {
                xkb_state_update_mask(self(data)->state_.get(), depressed, latched, locked, 0, 0,
                                      group);
            }
        },
    .repeat_info =
        [](void *data, wl_keyboard *, std::int32_t rate, std::int32_t delay) {
            self(data)->repeat_rate_ = std::max(0, rate);
            self(data)->repeat_delay_ms_ = std::max(0, delay);
        }};

// The pointer is hidden over the picture.
const wl_pointer_listener keyboard::listeners::for_pointer = {
    .enter = [](void *, wl_pointer *pointer, std::uint32_t serial, wl_surface *, wl_fixed_t,
                wl_fixed_t) { wl_pointer_set_cursor(pointer, serial, nullptr, 0, 0); },
    .leave = [](void *, wl_pointer *, std::uint32_t, wl_surface *) {},
    .motion = [](void *, wl_pointer *, std::uint32_t, wl_fixed_t, wl_fixed_t) {},
    .button = [](void *, wl_pointer *, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {},
    .axis = [](void *, wl_pointer *, std::uint32_t, std::uint32_t, wl_fixed_t) {},
    .frame = [](void *, wl_pointer *) {},
    .axis_source = [](void *, wl_pointer *, std::uint32_t) {},
    .axis_stop = [](void *, wl_pointer *, std::uint32_t, std::uint32_t) {},
    .axis_discrete = [](void *, wl_pointer *, std::uint32_t, std::int32_t) {},
    .axis_value120 = [](void *, wl_pointer *, std::uint32_t, std::int32_t) {}};

// The keymap comes whole from the compositor: nothing is looked up on this machine, so that
// only memory running out can keep the context from being made.
keyboard::keyboard(std::function<void()> key_taken)
    : key_taken_(std::move(key_taken)),
      context_(made(xkb_context_new(static_cast<xkb_context_flags>(
          XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)))) {
    xkb_context_set_log_fn(context_.get(), keep_quiet);
}

void keyboard::bind_seat(wl_registry *registry, std::uint32_t name, std::uint32_t version) {
    if (seat_) {
        return;
    }
    // 4 for the compositor's key repeat rate and delay.
    seat_.reset(static_cast<wl_seat *>(
        made(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 4u)))));
    seat_name_ = name;
    wl_seat_add_listener(seat_.get(), &listeners::for_seat, this);
}

void keyboard::global_removed(std::uint32_t name) {
    if (name == seat_name_ && seat_) {
        forget_keyboard();
        pointer_.reset();
        seat_.reset();
    }
}

void keyboard::take_capabilities(wl_seat *seat, std::uint32_t capabilities) {
    const bool has_keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    if (has_keyboard && !keyboard_) {
        keyboard_.reset(made(wl_seat_get_keyboard(seat)));
        wl_keyboard_add_listener(keyboard_.get(), &listeners::for_keyboard, this);
    } else if (!has_keyboard && keyboard_) {
        forget_keyboard();
    }
    const bool has_pointer = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
    if (has_pointer && !pointer_) {
        pointer_.reset(made(wl_seat_get_pointer(seat)));
        wl_pointer_add_listener(pointer_.get(), &listeners::for_pointer, this);
    } else if (!has_pointer && pointer_) {
        pointer_.reset();
    }
}

void keyboard::forget_keyboard() {
    keyboard_.reset();
    focused_ = false;
    repeat_key_ = 0;
}

void keyboard::take_keymap(std::uint32_t format, int fd, std::uint32_t size) {
    const owned_fd file(fd);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        return;
    }
    const mapping text(file.get(), size, mapping::access::read_private);
    if (!text) {
        const int error = errno;
        if (error == ENOMEM) {
            display::exit_out_of_memory();
        }
        keymap_unusable(error == EMFILE || error == ENFILE
                            ? display::description(error)
                            : "the Wayland compositor's keymap cannot be read");
        return;
    }
    owned<xkb_keymap> keymap = compile(static_cast<const char *>(text.address()), size);
    if (!keymap) {
        keymap_unusable("the Wayland compositor's keymap does not compile");
        return;
    }
    state_.reset();
    keymap_ = std::move(keymap);
    state_.reset(made(xkb_state_new(keymap_.get())));
    repeat_key_ = 0;
}

// xkbcommon gives null both for a keymap that does not compile and for memory that ran out
// while it compiled. The same text compiles the same way twice: a second failure with memory
// short now is memory's.
owned<xkb_keymap> keyboard::compile(const char *text, std::size_t size) const {
    const std::size_t length = strnlen(text, size);
    for (int attempt = 0; attempt < 2; ++attempt) {
        owned<xkb_keymap> keymap(xkb_keymap_new_from_buffer(
            context_.get(), text, length, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (keymap) {
            return keymap;
        }
    }
    if (memory_ran_out()) {
        display::exit_out_of_memory();
    }
    return nullptr;
}

// A keymap the program cannot use ends it while it has no other; one that replaces a keymap
// in use leaves that one in use.
void keyboard::keymap_unusable(const char *why) const {
    if (!keymap_) {
        exit_keymap_unusable(why);
    }
}

void keyboard::take_key(std::uint32_t key, std::uint32_t state) {
    if (state != WL_KEYBOARD_KEY_STATE_PRESSED) {
        if (key == repeat_key_) {
            repeat_key_ = 0;
        }
        return;
    }
    if (!focused_ || !state_) {
        return;
    }
    xkb_state *const xkb = state_.get();
    // xkbcommon numbers keys as X11 does: the evdev code plus 8.
    const xkb_keycode_t code = key + 8;
    const xkb_layout_index_t layout = xkb_state_key_get_layout(xkb, code);
    const xkb_keysym_t *plain_syms = nullptr;
    const int plain_count =
        layout == XKB_LAYOUT_INVALID
            ? 0
            : xkb_keymap_key_get_syms_by_level(keymap_.get(), code, layout, 0, &plain_syms);
    const xkb_keysym_t plain = plain_count > 0 ? plain_syms[0] : XKB_KEY_NoSymbol;
    const display::held_modifiers held{
        xkb_state_mod_name_is_active(xkb, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0,
        xkb_state_mod_name_is_active(xkb, XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE) > 0};
    const int counted = display::key_press(plain, held, xkb_state_key_get_one_sym(xkb, code));
    if (counted == 0) {
        return;
    }
    repeat_code_ = counted;
    // The program looks for a key once a frame; this one is looked at now.
    key_taken_();
    // Wayland leaves repeating a held key to the client, at the compositor's rate.
    if (repeat_rate_ > 0 && xkb_keymap_key_repeats(keymap_.get(), code) != 0) {
        repeat_key_ = key;
        next_repeat_ =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(repeat_delay_ms_);
    } else {
        repeat_key_ = 0;
    }
}

void keyboard::fire_due_repeat() {
    if (repeat_key_ == 0 || !focused_) {
        return;
    }
    const pacing::clock_time at = std::chrono::steady_clock::now();
    if (at < next_repeat_) {
        return;
    }
    display::key_pressed(repeat_code_);
    key_taken_();
    const auto interval = std::chrono::microseconds(1'000'000 / repeat_rate_);
    next_repeat_ += interval;
    if (next_repeat_ < at) {
        next_repeat_ = at + interval;
    }
}

std::optional<pacing::clock_time> keyboard::next_repeat() const {
    if (repeat_key_ == 0) {
        return std::nullopt;
    }
    return next_repeat_;
}

}  // namespace wayland

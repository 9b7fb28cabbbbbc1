// The seat's keyboard: keys read while the program's surface has the focus, through the keymap
// the compositor gives, each one that counts put in the program's key buffer and repeated at
// the compositor's rate while it is held; and the seat's pointer, hidden over the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "pacing/frame_pacer.h"
#include "wayland/owned.h"

namespace wayland {

class keyboard {
  public:
    // `key_taken` hears of every key put in the buffer, pressed or repeated.
    explicit keyboard(std::function<void()> key_taken);
    keyboard(const keyboard &) = delete;
    keyboard &operator=(const keyboard &) = delete;

    // Binds the compositor's seat `name`, unless one is bound already.
    void bind_seat(wl_registry *registry, std::uint32_t name, std::uint32_t version);
    // The global `name` went: the seat, if it is the seat's.
    void global_removed(std::uint32_t name);
    // Keys count while `surface` has the focus.
    void read_for(const wl_surface *surface) { surface_ = surface; }

    // Repeats the held key, if it is time.
    void fire_due_repeat();
    // When the held key repeats next; nullopt while none is held.
    [[nodiscard]] std::optional<pacing::clock_time> next_repeat() const;

  private:
    struct listeners;

    void take_capabilities(wl_seat *seat, std::uint32_t capabilities);
    void forget_keyboard();
    void take_keymap(std::uint32_t format, int fd, std::uint32_t size);
    [[nodiscard]] owned<xkb_keymap> compile(const char *text, std::size_t size) const;
    void keymap_unusable(const char *why) const;
    void take_key(std::uint32_t key, std::uint32_t state);

    std::function<void()> key_taken_;
    const wl_surface *surface_ = nullptr;
    owned<wl_seat> seat_;
    std::uint32_t seat_name_ = 0;
    owned<wl_pointer> pointer_;
    owned<wl_keyboard> keyboard_;
    owned<xkb_context> context_;
    owned<xkb_keymap> keymap_;
    owned<xkb_state> state_;
    bool focused_ = false;
    int repeat_rate_ = 25;  // keys a second, 0 for none
    int repeat_delay_ms_ = 600;
    std::uint32_t repeat_key_ = 0;  // the evdev code held, 0 for none
    int repeat_code_ = 0;
    pacing::clock_time next_repeat_{};
};

}  // namespace wayland

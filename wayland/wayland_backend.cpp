#include "wayland/wayland_backend.h"

#include <allegro.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display/keys.h"
#include "display/messages.h"
#include "fractional-scale-v1-client-protocol.h"
#include "pacing/frame_pacer.h"
#include "presentation-time-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace wayland {

namespace {

using pacing::wait_result;
using outcome = wait_result::outcome;

constexpr const char *app_id = "io.github.palcycle.palcycle";
constexpr const char *title = "palcycle";
using pacing::default_refresh_period;
using pacing::milliseconds_until;
// Three, so that one can be converted while the compositor shows one and still holds the last.
constexpr std::size_t buffer_count = 3;
constexpr int bytes_per_pixel = 4;
// wl_shm's XRGB8888, as a 32-bit value in the machine's byte order.
constexpr display::pixel_layout xrgb8888{0xff0000, 0x00ff00, 0x0000ff, bytes_per_pixel};
// Presentation feedback in flight: a compositor answers each within a few frames.
constexpr std::size_t most_feedback_awaited = 30;
// wp_fractional_scale_v1 counts in 120ths.
constexpr int fraction_denominator = 120;

[[noreturn]] void exit_connection_lost() {
    display::say("lost the connection to the Wayland compositor");
    _exit(EXIT_FAILURE);
}

// The connection has failed: a protocol error the compositor reported, or a broken socket.
[[noreturn]] void exit_display_error(wl_display *display) {
    if (wl_display_get_error(display) == EPROTO) {
        const wl_interface *interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
        char line[160];
        std::snprintf(line, sizeof line, "error %u on %s@%u", code,
                      interface != nullptr ? interface->name : "an unknown object", id);
        display::say("the Wayland compositor refused a request", line);
        _exit(EXIT_FAILURE);
    }
    exit_connection_lost();
}

[[noreturn]] void exit_no_buffers(int error) {
    display::say("cannot make the picture's buffers", display::description(error));
    _exit(EXIT_FAILURE);
}

class wayland_backend;

struct output {
    wayland_backend *owner = nullptr;
    wl_output *proxy = nullptr;
    std::uint32_t name = 0;
    int scale = 1;
    int mode_width = 0;
    int mode_height = 0;
    int refresh_mhz = 0;
};

struct shm_buffer {
    wl_buffer *proxy = nullptr;
    std::uint8_t *memory = nullptr;
    std::size_t size = 0;
    bool held = false;     // by the compositor, until it releases the buffer
    bool written = false;  // still all zeros, as made, until the picture is written into it
};

// The frame figures from the compositor's presentation feedback, for PALCYCLE_FRAME_REPORT.
struct frame_figures {
    unsigned long long palettes = 0;
    unsigned long long on_callbacks = 0;  // frames the compositor's frame callbacks gave
    unsigned long long on_clock = 0;      // frames the clock gave, while they did not come
    unsigned long long committed = 0;
    unsigned long long presented = 0;
    unsigned long long discarded = 0;
    unsigned long long first_sequence = 0;
    unsigned long long last_sequence = 0;
    // The presentation clock at the first and last frame presented, and the refresh period
    // last reported: where the compositor has no refresh counter, they tell how many
    // refreshes the frames spanned.
    unsigned long long first_time_ns = 0;
    unsigned long long last_time_ns = 0;
    unsigned long long refresh_ns = 0;
    // Where the compositor counts refreshes: the frames presented one refresh after the last
    // with one palette load more are the steady beat; any other step (a refresh that showed
    // no new frame, a load never shown, drawing alone) starts it afresh.
    unsigned long long irregular_steps = 0;
    unsigned long long steady_from_sequence = 0;
    unsigned long long steady_from_palettes = 0;
    unsigned long long last_palettes = 0;
    // When the first frame with a picture in it (anything but the blank screen) was shown, on
    // the presentation clock (clock_id), 0 if none was.
    unsigned long long first_drawing_ns = 0;
    unsigned clock_id = 0;
    // And when it was committed, on the monotonic clock.
    unsigned long long first_drawing_committed_ns = 0;
};

// A commit whose presentation the compositor will report, and what it carried.
struct awaited_feedback {
    struct wp_presentation_feedback *proxy = nullptr;
    unsigned long long palettes = 0;  // palette loads made by then
    bool drawing = false;             // a picture in it, not the blank screen
};

class wayland_backend final : public display::backend, public pacing::frame_source {
  public:
    explicit wayland_backend(wl_display *display) : display_(display) {}
    ~wayland_backend() override { close(); }

    std::string open(const display::source_picture &picture, bool windowed) override;
    void close() override;
    void set_palette(const RGB *palette) override;
    void picture_changed() override { changed_ = unscanned_drawing_ = true; }
    bool wait_for_frame() override;
    void handle_input() override;

  private:
    // frame_source, for the pacer
    [[nodiscard]] bool has_vblank() const override { return true; }
    void request_vblank() override;
    wait_result wait(pacing::clock_time deadline) override;
    [[nodiscard]] pacing::clock_time now() const override {
        return std::chrono::steady_clock::now();
    }

    // The connection, never blocking but for start-up, where a stop signal's half second
    // bounds the wait.
    void dispatch_queued();
    // Reads what has arrived, waiting up to `timeout_ms` (-1 for ever) for it or for `wake`.
    // True when `wake` turned readable.
    bool read_events(int timeout_ms, int wake);
    void roundtrip();

    void bind_global(wl_registry *registry, std::uint32_t name, const char *interface,
                     std::uint32_t version);
    void remove_global(std::uint32_t name);
    void bind_seat(wl_registry *registry, std::uint32_t name, std::uint32_t version);
    [[nodiscard]] const output *output_of(const wl_output *proxy) const;
    [[nodiscard]] pacing::duration refresh_period() const;

    void apply_size();
    void make_buffers();
    void free_buffers();
    bool show_if_changed();
    void ask_for_frame();
    void flush();

    void on_keymap(std::uint32_t format, int fd, std::uint32_t size);
    void on_key(std::uint32_t key, std::uint32_t state);
    void fire_due_repeat();
    void on_presented(struct wp_presentation_feedback *feedback, std::uint64_t time_ns,
                      std::uint32_t refresh_ns, std::uint64_t sequence);
    void count_step(unsigned long long sequence, unsigned long long palettes);
    void on_discarded(struct wp_presentation_feedback *feedback);
    void report_frames() const;
    void destroy_objects();
    void measure_frame_interval();
    [[nodiscard]] std::optional<pacing::clock_time> quiet_until() const;
    [[nodiscard]] bool holding_back_first_frame();
    [[nodiscard]] bool something_drawn();
    void show_before_first_frame();
    // What the commit `feedback` was asked for carried; it is forgotten.
    awaited_feedback take_feedback(struct wp_presentation_feedback *feedback);

    static const wl_registry_listener registry_listener;
    static const wl_output_listener output_listener;
    static const wl_seat_listener seat_listener;
    static const wl_keyboard_listener keyboard_listener;
    static const wl_pointer_listener pointer_listener;
    static const wl_surface_listener surface_listener;
    static const wl_callback_listener frame_listener;
    static const wl_buffer_listener buffer_listener;
    static const xdg_wm_base_listener wm_base_listener;
    static const xdg_surface_listener xdg_surface_listener_;
    static const xdg_toplevel_listener toplevel_listener;
    static const wp_presentation_listener presentation_listener;
    static const wp_presentation_feedback_listener feedback_listener;
    static const wp_fractional_scale_v1_listener fractional_listener;

    wl_display *display_;
    wl_registry *registry_ = nullptr;
    wl_compositor *compositor_ = nullptr;
    std::uint32_t compositor_version_ = 0;
    wl_shm *shm_ = nullptr;
    xdg_wm_base *wm_base_ = nullptr;
    wp_presentation *presentation_ = nullptr;
    wp_viewporter *viewporter_ = nullptr;
    wp_fractional_scale_manager_v1 *fractional_manager_ = nullptr;
    wl_seat *seat_ = nullptr;
    std::uint32_t seat_name_ = 0;
    wl_keyboard *keyboard_ = nullptr;
    wl_pointer *pointer_ = nullptr;
    std::vector<std::unique_ptr<output>> outputs_;

    wl_surface *surface_ = nullptr;
    xdg_surface *xdg_surface_ = nullptr;
    xdg_toplevel *toplevel_ = nullptr;
    wp_viewport *viewport_ = nullptr;
    wp_fractional_scale_v1 *fractional_ = nullptr;
    std::vector<const wl_output *> entered_;
    bool configured_ = false;
    bool windowed_ = false;
    int pending_width_ = 0;  // from the toplevel's configure, in surface coordinates
    int pending_height_ = 0;
    int logical_width_ = 0;
    int logical_height_ = 0;
    int scale_ = 1;         // whole-number buffer scale
    int scale_120ths_ = 0;  // the fractional scale offered, 0 without
    int device_width_ = 0;  // the buffers' size in device pixels
    int device_height_ = 0;
    bool full_damage_ = true;

    display::source_picture picture_{nullptr, 0, 0};
    display::pixel_table table_{};
    display::picture_fit fit_;
    std::array<shm_buffer, buffer_count> buffers_{};
    std::unique_ptr<pacing::frame_pacer> pacer_;
    bool changed_ = true;
    // Whether the screen shows anything but colour 0 yet, and whether it was drawn on since
    // that was last looked at.
    bool picture_drawn_ = false;
    bool unscanned_drawing_ = true;
    bool wait_cut_short_ = false;
    wl_callback *frame_callback_ = nullptr;
    std::uint64_t frames_done_ = 0;
    std::uint64_t frames_reported_ = 0;
    std::vector<awaited_feedback> feedbacks_;
    frame_figures figures_;
    // The compositor's own frame rate, which may be slower than its outputs' refresh (a
    // headless one, or one that skips frames under load): measured from the frame callbacks,
    // so that the clock stands in at the rate frames are really shown.
    pacing::duration refresh_period_ = default_refresh_period;
    pacing::duration nominal_period_ = default_refresh_period;
    std::optional<pacing::clock_time> last_frame_done_;
    pacing::clock_time opened_at_{};
    // When a frame callback that woke the program arrived, and how many have been taken since,
    // each at its expected time: the beat the program sleeps to between frames.
    std::optional<pacing::clock_time> frame_grid_;
    int frames_since_grid_ = 0;
    bool last_read_waited_ = false;
    std::vector<pacing::duration> frame_intervals_;
    bool period_changed_ = false;

    xkb_context *xkb_ = nullptr;
    xkb_keymap *keymap_ = nullptr;
    xkb_state *xkb_state_ = nullptr;
    bool focused_ = false;
    int repeat_rate_ = 25;  // keys a second, 0 for none
    int repeat_delay_ms_ = 600;
    std::uint32_t repeat_key_ = 0;  // the evdev code held, 0 for none
    int repeat_code_ = 0;
    pacing::clock_time next_repeat_{};
};

wayland_backend *self(void *data) { return static_cast<wayland_backend *>(data); }

// The listeners. Events the program has no use for are taken and dropped.
const wl_registry_listener wayland_backend::registry_listener = {
    .global =
        [](void *data, wl_registry *registry, std::uint32_t name, const char *interface,
           std::uint32_t version) { self(data)->bind_global(registry, name, interface, version); },
    .global_remove = [](void *data, wl_registry *,
                        std::uint32_t name) { self(data)->remove_global(name); }};

const wl_output_listener wayland_backend::output_listener = {
    .geometry = [](void *, wl_output *, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t, const char *, const char *, std::int32_t) {},
    .mode =
        [](void *data, wl_output *, std::uint32_t flags, std::int32_t width, std::int32_t height,
           std::int32_t refresh) {
            if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
                auto *o = static_cast<output *>(data);
                o->mode_width = width;
                o->mode_height = height;
                o->refresh_mhz = refresh;
            }
        },
    // A scale or mode that changes while the picture is shown changes its device size.
    .done = [](void *data, wl_output *) { static_cast<output *>(data)->owner->apply_size(); },
    .scale = [](void *data, wl_output *,
                std::int32_t factor) { static_cast<output *>(data)->scale = factor; },
    .name = [](void *, wl_output *, const char *) {},
    .description = [](void *, wl_output *, const char *) {}};

const wl_seat_listener wayland_backend::seat_listener = {
    .capabilities =
        [](void *data, wl_seat *seat, std::uint32_t capabilities) {
            wayland_backend *b = self(data);
            const bool keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
            if (keyboard && b->keyboard_ == nullptr) {
                b->keyboard_ = wl_seat_get_keyboard(seat);
                wl_keyboard_add_listener(b->keyboard_, &keyboard_listener, b);
            } else if (!keyboard && b->keyboard_ != nullptr) {
                wl_keyboard_destroy(b->keyboard_);
                b->keyboard_ = nullptr;
                b->focused_ = false;
                b->repeat_key_ = 0;
            }
            const bool pointer = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
            if (pointer && b->pointer_ == nullptr) {
                b->pointer_ = wl_seat_get_pointer(seat);
                wl_pointer_add_listener(b->pointer_, &pointer_listener, b);
            } else if (!pointer && b->pointer_ != nullptr) {
                wl_pointer_destroy(b->pointer_);
                b->pointer_ = nullptr;
            }
        },
    .name = [](void *, wl_seat *, const char *) {}};

const wl_keyboard_listener wayland_backend::keyboard_listener = {
    .keymap = [](void *data, wl_keyboard *, std::uint32_t format, std::int32_t fd,
                 std::uint32_t size) { self(data)->on_keymap(format, fd, size); },
    .enter = [](void *data, wl_keyboard *, std::uint32_t, wl_surface *surface,
                wl_array *) { self(data)->focused_ = surface == self(data)->surface_; },
    .leave =
        [](void *data, wl_keyboard *, std::uint32_t, wl_surface *) {
            self(data)->focused_ = false;
            self(data)->repeat_key_ = 0;
        },
    .key = [](void *data, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t key,
              std::uint32_t state) { self(data)->on_key(key, state); },
    .modifiers =
        [](void *data, wl_keyboard *, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
           std::uint32_t locked, std::uint32_t group) {
            if (self(data)->xkb_state_ != nullptr) {
                xkb_state_update_mask(self(data)->xkb_state_, depressed, latched, locked, 0, 0,
                                      group);
            }
        },
    .repeat_info =
        [](void *data, wl_keyboard *, std::int32_t rate, std::int32_t delay) {
            self(data)->repeat_rate_ = std::max(0, rate);
            self(data)->repeat_delay_ms_ = std::max(0, delay);
        }};

// The pointer is hidden over the picture.
const wl_pointer_listener wayland_backend::pointer_listener = {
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

const wl_surface_listener wayland_backend::surface_listener = {
    .enter =
        [](void *data, wl_surface *, wl_output *proxy) {
            self(data)->entered_.push_back(proxy);
            self(data)->apply_size();
        },
    .leave =
        [](void *data, wl_surface *, wl_output *proxy) {
            auto &entered = self(data)->entered_;
            entered.erase(std::remove(entered.begin(), entered.end(), proxy), entered.end());
            self(data)->apply_size();
        }};

const wl_callback_listener wayland_backend::frame_listener = {
    .done = [](void *data, wl_callback *callback, std::uint32_t) {
        wayland_backend *b = self(data);
        wl_callback_destroy(callback);
        if (callback == b->frame_callback_) {
            b->frame_callback_ = nullptr;
            ++b->frames_done_;
            b->measure_frame_interval();
        }
    }};

const wl_buffer_listener wayland_backend::buffer_listener = {
    .release = [](void *data, wl_buffer *) { static_cast<shm_buffer *>(data)->held = false; }};

const xdg_wm_base_listener wayland_backend::wm_base_listener = {
    .ping = [](void *, xdg_wm_base *base, std::uint32_t serial) {
        // The compositor asks whether the program still answers: it does.
        xdg_wm_base_pong(base, serial);
    }};

const xdg_surface_listener wayland_backend::xdg_surface_listener_ = {
    .configure = [](void *data, xdg_surface *surface, std::uint32_t serial) {
        wayland_backend *b = self(data);
        xdg_surface_ack_configure(surface, serial);
        b->configured_ = true;
        b->apply_size();
    }};

const xdg_toplevel_listener wayland_backend::toplevel_listener = {
    .configure =
        [](void *data, xdg_toplevel *, std::int32_t width, std::int32_t height, wl_array *) {
            self(data)->pending_width_ = width;
            self(data)->pending_height_ = height;
        },
    .close =
        [](void *data, xdg_toplevel *) {
            self(data)->wait_cut_short_ = true;
            display::close_requested();
        },
    .configure_bounds = [](void *, xdg_toplevel *, std::int32_t, std::int32_t) {},
    .wm_capabilities = [](void *, xdg_toplevel *, wl_array *) {}};

const wp_presentation_listener wayland_backend::presentation_listener = {
    .clock_id = [](void *data, wp_presentation *, std::uint32_t clock) {
        self(data)->figures_.clock_id = clock;
    }};

const wp_presentation_feedback_listener wayland_backend::feedback_listener = {
    .sync_output = [](void *, struct wp_presentation_feedback *, wl_output *) {},
    .presented =
        [](void *data, struct wp_presentation_feedback *feedback, std::uint32_t tv_sec_hi,
           std::uint32_t tv_sec_lo, std::uint32_t tv_nsec, std::uint32_t refresh,
           std::uint32_t seq_hi, std::uint32_t seq_lo, std::uint32_t) {
            const std::uint64_t seconds = std::uint64_t{tv_sec_hi} << 32 | tv_sec_lo;
            self(data)->on_presented(feedback, seconds * 1'000'000'000u + tv_nsec, refresh,
                                     std::uint64_t{seq_hi} << 32 | seq_lo);
        },
    .discarded =
        [](void *data, struct wp_presentation_feedback *feedback) {
            self(data)->on_discarded(feedback);
        }};

const wp_fractional_scale_v1_listener wayland_backend::fractional_listener = {
    .preferred_scale = [](void *data, wp_fractional_scale_v1 *, std::uint32_t scale) {
        self(data)->scale_120ths_ = static_cast<int>(scale);
        self(data)->apply_size();
    }};

template <typename T>
T *bind(wl_registry *registry, std::uint32_t name, const wl_interface &interface,
        std::uint32_t offered, std::uint32_t wanted) {
    return static_cast<T *>(
        wl_registry_bind(registry, name, &interface, std::min(offered, wanted)));
}

void wayland_backend::bind_global(wl_registry *registry, std::uint32_t name, const char *interface,
                                  std::uint32_t version) {
    const std::string_view is(interface);
    if (is == wl_compositor_interface.name && compositor_ == nullptr) {
        // 3 for the buffer scale, 4 for damage in buffer pixels.
        compositor_version_ = std::min(version, 4u);
        compositor_ = bind<wl_compositor>(registry, name, wl_compositor_interface, version, 4);
    } else if (is == wl_shm_interface.name && shm_ == nullptr) {
        shm_ = bind<wl_shm>(registry, name, wl_shm_interface, version, 1);
    } else if (is == xdg_wm_base_interface.name && wm_base_ == nullptr) {
        wm_base_ = bind<xdg_wm_base>(registry, name, xdg_wm_base_interface, version, 1);
        xdg_wm_base_add_listener(wm_base_, &wm_base_listener, this);
    } else if (is == wp_presentation_interface.name && presentation_ == nullptr) {
        presentation_ =
            bind<wp_presentation>(registry, name, wp_presentation_interface, version, 1);
        wp_presentation_add_listener(presentation_, &presentation_listener, this);
    } else if (is == wp_viewporter_interface.name && viewporter_ == nullptr) {
        viewporter_ = bind<wp_viewporter>(registry, name, wp_viewporter_interface, version, 1);
    } else if (is == wp_fractional_scale_manager_v1_interface.name &&
               fractional_manager_ == nullptr) {
        fractional_manager_ = bind<wp_fractional_scale_manager_v1>(
            registry, name, wp_fractional_scale_manager_v1_interface, version, 1);
    } else if (is == wl_seat_interface.name && seat_ == nullptr) {
        bind_seat(registry, name, version);
    } else if (is == wl_output_interface.name) {
        auto o = std::make_unique<output>();
        o->owner = this;
        o->name = name;
        o->proxy = bind<wl_output>(registry, name, wl_output_interface, version, 2);
        wl_output_add_listener(o->proxy, &output_listener, o.get());
        outputs_.push_back(std::move(o));
    }
}

void wayland_backend::bind_seat(wl_registry *registry, std::uint32_t name, std::uint32_t version) {
    // 4 for the compositor's key repeat rate and delay.
    seat_ = bind<wl_seat>(registry, name, wl_seat_interface, version, 4);
    seat_name_ = name;
    wl_seat_add_listener(seat_, &seat_listener, this);
}

void wayland_backend::remove_global(std::uint32_t name) {
    const auto gone = std::find_if(outputs_.begin(), outputs_.end(),
                                   [name](const auto &o) { return o->name == name; });
    if (gone != outputs_.end()) {
        entered_.erase(std::remove(entered_.begin(), entered_.end(), (*gone)->proxy),
                       entered_.end());
        wl_output_destroy((*gone)->proxy);
        outputs_.erase(gone);
        apply_size();
    }
    if (name == seat_name_ && seat_ != nullptr) {
        if (keyboard_ != nullptr) {
            wl_keyboard_destroy(keyboard_);
            keyboard_ = nullptr;
        }
        if (pointer_ != nullptr) {
            wl_pointer_destroy(pointer_);
            pointer_ = nullptr;
        }
        wl_seat_destroy(seat_);
        seat_ = nullptr;
        focused_ = false;
        repeat_key_ = 0;
    }
}

const output *wayland_backend::output_of(const wl_output *proxy) const {
    for (const auto &o : outputs_) {
        if (o->proxy == proxy) {
            return o.get();
        }
    }
    return nullptr;
}

pacing::duration wayland_backend::refresh_period() const {
    const output *shown_on = entered_.empty() ? nullptr : output_of(entered_.front());
    if (shown_on == nullptr && outputs_.size() == 1) {
        shown_on = outputs_.front().get();
    }
    if (shown_on == nullptr || shown_on->refresh_mhz < 1000) {
        return default_refresh_period;
    }
    return std::chrono::nanoseconds(1'000'000'000'000LL / shown_on->refresh_mhz);
}

void wayland_backend::dispatch_queued() {
    if (wl_display_dispatch_pending(display_) < 0) {
        exit_display_error(display_);
    }
}

void wayland_backend::flush() {
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        exit_display_error(display_);
    }
}

bool wayland_backend::read_events(int timeout_ms, int wake) {
    while (wl_display_prepare_read(display_) != 0) {
        dispatch_queued();
    }
    // What cannot be sent now goes once the socket has room; the poll wakes for that too.
    const bool sent = wl_display_flush(display_) >= 0;
    if (!sent && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        exit_display_error(display_);
    }
    const auto display_events = static_cast<short>(POLLIN | (sent ? 0 : POLLOUT));
    pollfd fds[2] = {{wl_display_get_fd(display_), display_events, 0}, {wake, POLLIN, 0}};
    const pacing::clock_time before = now();
    const int ready = poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
    // Events that woke a sleep arrived just now, not at some moment before.
    last_read_waited_ = ready > 0 && now() - before > std::chrono::microseconds(200);
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (wl_display_read_events(display_) < 0) {
            exit_display_error(display_);
        }
    } else {
        wl_display_cancel_read(display_);
    }
    dispatch_queued();
    return wake >= 0 && ready > 0 && (fds[1].revents & POLLIN) != 0;
}

void wayland_backend::roundtrip() {
    bool done = false;
    wl_callback *sync = wl_display_sync(display_);
    static const wl_callback_listener listener = {
        .done = [](void *data, wl_callback *, std::uint32_t) {
            *static_cast<bool *>(data) = true;
        }};
    wl_callback_add_listener(sync, &listener, &done);
    while (!done) {
        read_events(-1, -1);
    }
    wl_callback_destroy(sync);
}

std::string wayland_backend::open(const display::source_picture &picture, bool windowed) {
    picture_ = picture;
    windowed_ = windowed;
    // The screen starts cleared: what is drawn on it from now on is the program's picture.
    picture_drawn_ = false;
    unscanned_drawing_ = true;
    xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registry_listener, this);
    // The globals, then what they say of themselves: the outputs' modes and scales, the
    // seat's keyboard and its keymap.
    roundtrip();
    roundtrip();
    if (compositor_ == nullptr || shm_ == nullptr) {
        return "the Wayland compositor offers no wl_compositor or wl_shm";
    }
    if (wm_base_ == nullptr) {
        return "the Wayland compositor offers no xdg-shell";
    }
    for (const auto &o : outputs_) {
        scale_ = std::max(scale_, o->scale);
    }
    surface_ = wl_compositor_create_surface(compositor_);
    wl_surface_add_listener(surface_, &surface_listener, this);
    if (viewporter_ != nullptr && fractional_manager_ != nullptr) {
        viewport_ = wp_viewporter_get_viewport(viewporter_, surface_);
        fractional_ =
            wp_fractional_scale_manager_v1_get_fractional_scale(fractional_manager_, surface_);
        wp_fractional_scale_v1_add_listener(fractional_, &fractional_listener, this);
    }
    xdg_surface_ = xdg_wm_base_get_xdg_surface(wm_base_, surface_);
    xdg_surface_add_listener(xdg_surface_, &xdg_surface_listener_, this);
    toplevel_ = xdg_surface_get_toplevel(xdg_surface_);
    xdg_toplevel_add_listener(toplevel_, &toplevel_listener, this);
    xdg_toplevel_set_title(toplevel_, title);
    xdg_toplevel_set_app_id(toplevel_, app_id);
    if (!windowed) {
        // No Wayland client can learn which output has the user's focus before it is shown
        // there; the compositor puts a new window on that output.
        xdg_toplevel_set_fullscreen(toplevel_, nullptr);
    }
    wl_surface_commit(surface_);
    while (!configured_) {
        read_events(-1, -1);
    }
    nominal_period_ = refresh_period_ = refresh_period();
    pacer_ = std::make_unique<pacing::frame_pacer>(*this, refresh_period_);
    opened_at_ = now();
    flush();
    return "";
}

void wayland_backend::apply_size() {
    if (!configured_) {
        return;
    }
    int width = pending_width_;
    int height = pending_height_;
    if (width <= 0 || height <= 0) {
        // The compositor leaves the size to the program: the picture's, in a window; the
        // output's, full screen.
        const output *on = entered_.empty() ? nullptr : output_of(entered_.front());
        if (on == nullptr && !outputs_.empty()) {
            on = outputs_.front().get();
        }
        if (windowed_ || on == nullptr || on->mode_width <= 0) {
            width = picture_.width;
            height = picture_.height;
        } else {
            width = on->mode_width / std::max(1, on->scale);
            height = on->mode_height / std::max(1, on->scale);
        }
    }
    int scale = 1;
    for (const wl_output *proxy : entered_) {
        if (const output *o = output_of(proxy)) {
            scale = std::max(scale, o->scale);
        }
    }
    if (entered_.empty()) {
        scale = scale_;
    }
    int device_width = width * scale;
    int device_height = height * scale;
    if (viewport_ != nullptr && scale_120ths_ > 0) {
        // Rounded half away from zero, as the fractional-scale protocol says.
        const auto scaled = [this](int logical) {
            return (logical * scale_120ths_ + fraction_denominator / 2) / fraction_denominator;
        };
        device_width = scaled(width);
        device_height = scaled(height);
    }
    if (width == logical_width_ && height == logical_height_ && scale == scale_ &&
        device_width == device_width_ && device_height == device_height_ && fit_.width != 0) {
        return;
    }
    logical_width_ = width;
    logical_height_ = height;
    scale_ = scale;
    device_width_ = device_width;
    device_height_ = device_height;
    fit_ = display::fit_picture(device_width_, device_height_, picture_.width, picture_.height);
    free_buffers();
    make_buffers();
    full_damage_ = true;
    changed_ = true;
}

void wayland_backend::make_buffers() {
    if (fit_.width == 0) {
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(device_width_) * bytes_per_pixel;
    const std::size_t size = stride * static_cast<std::size_t>(device_height_);
    for (shm_buffer &b : buffers_) {
        const int fd = memfd_create("palcycle", MFD_CLOEXEC);
        if (fd < 0) {
            exit_no_buffers(errno);
        }
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            exit_no_buffers(errno);
        }
        void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            exit_no_buffers(errno);
        }
        // A new file reads as zeros: black, all round the picture, for good.
        wl_shm_pool *pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(size));
        b.proxy =
            wl_shm_pool_create_buffer(pool, 0, device_width_, device_height_,
                                      static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
        wl_shm_pool_destroy(pool);
        ::close(fd);
        b.memory = static_cast<std::uint8_t *>(memory);
        b.size = size;
        b.held = false;
        wl_buffer_add_listener(b.proxy, &buffer_listener, &b);
    }
}

void wayland_backend::free_buffers() {
    for (shm_buffer &b : buffers_) {
        if (b.proxy != nullptr) {
            // The compositor keeps what it holds until it is done with it.
            wl_buffer_destroy(b.proxy);
            munmap(b.memory, b.size);
        }
        b = shm_buffer{};
    }
}

void wayland_backend::ask_for_frame() {
    if (frame_callback_ == nullptr) {
        frame_callback_ = wl_surface_frame(surface_);
        wl_callback_add_listener(frame_callback_, &frame_listener, this);
    }
}

bool wayland_backend::show_if_changed() {
    if (!changed_ || !configured_ || fit_.width == 0) {
        return false;
    }
    const auto free =
        std::find_if(buffers_.begin(), buffers_.end(), [](const shm_buffer &b) { return !b.held; });
    if (free == buffers_.end()) {
        return false;
    }
    const std::size_t stride = static_cast<std::size_t>(device_width_) * bytes_per_pixel;
    std::uint8_t *corner = free->memory + static_cast<std::size_t>(fit_.y) * stride +
                           static_cast<std::size_t>(fit_.x) * bytes_per_pixel;
    // A new buffer is black already: a blank screen in black needs no writing, which spares
    // the first frame faulting in the buffer's pages before the window can be mapped.
    if (free->written || something_drawn() || table_[0] != 0) {
        display::convert_picture(picture_, table_, fit_, {corner, stride, bytes_per_pixel});
        free->written = true;
    }
    wl_surface_attach(surface_, free->proxy, 0, 0);
    // A fractional scale: a buffer of the device size, shown at the logical size. A whole
    // one: the buffer's own scale, and no viewport.
    const bool fractional = viewport_ != nullptr && scale_120ths_ > 0;
    if (viewport_ != nullptr) {
        wp_viewport_set_destination(viewport_, fractional ? logical_width_ : -1,
                                    fractional ? logical_height_ : -1);
    }
    if (compositor_version_ >= 3) {
        wl_surface_set_buffer_scale(surface_, fractional ? 1 : scale_);
    }
    // The black around the picture is the same in every buffer: only the picture changes.
    if (full_damage_ || compositor_version_ < 4) {
        wl_surface_damage(surface_, 0, 0, INT32_MAX, INT32_MAX);
    } else {
        wl_surface_damage_buffer(surface_, fit_.x, fit_.y, fit_.width, fit_.height);
    }
    full_damage_ = false;
    ask_for_frame();
    // A compositor that never answers (sway's headless outputs) would have the program hold
    // an object for every frame ever shown, and the compositor one too: past a few frames'
    // worth unanswered, no more are asked for.
    if (presentation_ != nullptr && feedbacks_.size() < most_feedback_awaited) {
        struct wp_presentation_feedback *feedback =
            wp_presentation_feedback(presentation_, surface_);
        wp_presentation_feedback_add_listener(feedback, &feedback_listener, this);
        feedbacks_.push_back({feedback, figures_.palettes, something_drawn()});
    }
    wl_surface_commit(surface_);
    free->held = true;
    changed_ = false;
    ++figures_.committed;
    if (something_drawn() && figures_.first_drawing_committed_ns == 0) {
        figures_.first_drawing_committed_ns = static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
    }
    return true;
}

void wayland_backend::close() {
    if (display_ == nullptr) {
        return;
    }
    if (const char *report = std::getenv("PALCYCLE_FRAME_REPORT");
        report != nullptr && std::strcmp(report, "1") == 0) {
        report_frames();
    }
    pacer_.reset();
    for (const awaited_feedback &feedback : feedbacks_) {
        wp_presentation_feedback_destroy(feedback.proxy);
    }
    feedbacks_.clear();
    free_buffers();
    if (xkb_state_ != nullptr) {
        xkb_state_unref(xkb_state_);
    }
    if (keymap_ != nullptr) {
        xkb_keymap_unref(keymap_);
    }
    if (xkb_ != nullptr) {
        xkb_context_unref(xkb_);
    }
    xkb_state_ = nullptr;
    keymap_ = nullptr;
    xkb_ = nullptr;
    destroy_objects();
    // The compositor takes down the window and everything else with the connection; nothing
    // here waits on a compositor that may have stopped answering: the requests the objects'
    // ends make are never sent.
    wl_display_disconnect(display_);
    display_ = nullptr;
}

// Frees the program's side of every object, the window's before the globals'.
void wayland_backend::destroy_objects() {
    const auto gone = [](auto *&proxy, auto destroy) {
        if (proxy != nullptr) {
            destroy(proxy);
            proxy = nullptr;
        }
    };
    gone(frame_callback_, wl_callback_destroy);
    gone(fractional_, wp_fractional_scale_v1_destroy);
    gone(viewport_, wp_viewport_destroy);
    gone(toplevel_, xdg_toplevel_destroy);
    gone(xdg_surface_, xdg_surface_destroy);
    gone(surface_, wl_surface_destroy);
    gone(keyboard_, wl_keyboard_destroy);
    gone(pointer_, wl_pointer_destroy);
    gone(seat_, wl_seat_destroy);
    for (const auto &o : outputs_) {
        wl_output_destroy(o->proxy);
    }
    outputs_.clear();
    entered_.clear();
    gone(fractional_manager_, wp_fractional_scale_manager_v1_destroy);
    gone(viewporter_, wp_viewporter_destroy);
    gone(presentation_, wp_presentation_destroy);
    gone(wm_base_, xdg_wm_base_destroy);
    gone(shm_, wl_shm_destroy);
    gone(compositor_, wl_compositor_destroy);
    gone(registry_, wl_registry_destroy);
}

void wayland_backend::report_frames() const {
    const frame_figures &f = figures_;
    char line[512];
    std::snprintf(
        line, sizeof line,
        "frames: %llu palettes loaded, %llu frames on frame callbacks, %llu "
        "on the clock, %llu committed, %llu presented, %llu "
        "discarded, %zu unanswered, refresh sequences %llu..%llu, presented over %llu ns at a "
        "refresh of %llu ns; %llu irregular steps, the last %llu refreshes with "
        "%llu palette loads; first picture committed at %llu ns, shown at %llu ns on "
        "clock %u",
        f.palettes, f.on_callbacks, f.on_clock, f.committed, f.presented, f.discarded,
        feedbacks_.size(), f.first_sequence, f.last_sequence, f.last_time_ns - f.first_time_ns,
        f.refresh_ns, f.irregular_steps, f.last_sequence - f.steady_from_sequence,
        f.last_palettes - f.steady_from_palettes, f.first_drawing_committed_ns, f.first_drawing_ns,
        f.clock_id);
    display::say(line);
}

void wayland_backend::set_palette(const RGB *palette) {
    table_ = display::make_pixel_table(palette, xrgb8888);
    changed_ = true;
    ++figures_.palettes;
}

bool wayland_backend::wait_for_frame() {
    if (display_ == nullptr) {
        return false;
    }
    wait_cut_short_ = false;
    if (period_changed_) {
        period_changed_ = false;
        pacer_ = std::make_unique<pacing::frame_pacer>(*this, refresh_period_);
    }
    if (frames_done_ == 0) {
        show_before_first_frame();
    }
    if (holding_back_first_frame()) {
        read_events(0, -1);
        return true;
    }
    const std::uint64_t callbacks_before = frames_reported_;
    const bool frame = pacer_->wait_for_frame();
    if (frame) {
        ++(frames_reported_ > callbacks_before ? figures_.on_callbacks : figures_.on_clock);
    }
    return frame;
}

// Until the compositor has shown the window's first frame, nothing of it is on screen, and the
// compositor will show only the last of what was committed by then: so the first commit goes
// at once, to have the window mapped and made full screen while the program starts, and so
// does the first picture, which that frame then shows. Loads made while the screen is still
// blank, all colour 0 (the library's own palette, black, the demo's palette), change nothing
// but the colour of the blank screen, and wait for no refresh: each replaces the last, and
// the first picture is not held up three frames behind them. An X server likewise completes
// at once for a window not yet mapped. For one refresh period after the start at most, so
// that a program that loads palettes onto a blank screen still gets its frames, paced.
bool wayland_backend::holding_back_first_frame() {
    // Once anything is drawn this stays false: the frame loop reads no clock for it.
    return !picture_drawn_ && now() - opened_at_ < refresh_period_ && !something_drawn();
}

bool wayland_backend::something_drawn() {
    if (!picture_drawn_ && unscanned_drawing_) {
        unscanned_drawing_ = false;
        picture_drawn_ = !display::is_blank(picture_);
    }
    return picture_drawn_;
}

void wayland_backend::show_before_first_frame() {
    if (figures_.committed == 0 || something_drawn()) {
        show_if_changed();
        flush();
    }
}

void wayland_backend::measure_frame_interval() {
    constexpr std::size_t window = 30;
    const pacing::clock_time at = now();
    if (last_read_waited_) {
        frame_grid_ = at;
        frames_since_grid_ = 0;
    } else if (frame_grid_) {
        ++frames_since_grid_;
    }
    const std::optional<pacing::clock_time> previous = std::exchange(last_frame_done_, at);
    // Only frames asked for one after the other: a gap of several periods is a hidden window.
    if (!previous || at - *previous > 3 * nominal_period_) {
        frame_intervals_.clear();
        return;
    }
    frame_intervals_.push_back(at - *previous);
    if (frame_intervals_.size() < window) {
        return;
    }
    std::vector<pacing::duration> sorted = frame_intervals_;
    std::nth_element(sorted.begin(), sorted.begin() + window / 2, sorted.end());
    frame_intervals_.clear();
    // Never faster than the output's refresh; slower only by a clear margin.
    const pacing::duration measured = std::max(sorted[window / 2], nominal_period_);
    const auto differs = measured - refresh_period_;
    if (differs > refresh_period_ / 10 || -differs > refresh_period_ / 10) {
        refresh_period_ = measured;
        period_changed_ = true;
    }
}

void wayland_backend::handle_input() {
    if (display_ == nullptr) {
        return;
    }
    read_events(0, -1);
    fire_due_repeat();
    if (frame_callback_ == nullptr && !holding_back_first_frame()) {
        show_if_changed();
    }
    flush();
}

void wayland_backend::request_vblank() {
    if (frame_callback_ != nullptr) {
        return;
    }
    if (!show_if_changed()) {
        // Nothing new to show: a commit that only asks for the next frame.
        ask_for_frame();
        wl_surface_commit(surface_);
    }
    flush();
}

wait_result wayland_backend::wait(pacing::clock_time deadline) {
    for (;;) {
        dispatch_queued();
        fire_due_repeat();
        if (frames_done_ > frames_reported_) {
            frames_reported_ = frames_done_;
            return {outcome::vblank, frames_done_};
        }
        if (wait_cut_short_) {
            return {outcome::interrupted};
        }
        const pacing::clock_time start = now();
        if (start >= deadline) {
            return {outcome::deadline};
        }
        const pacing::clock_time until =
            repeat_key_ != 0 ? std::min(deadline, next_repeat_) : deadline;
        // The compositor lets go of the last buffer just after the commit, and answers the
        // frame callback a frame later: the program sleeps through the first, until just after
        // the second is due on the beat, so that one wake-up takes both. Keys wait as long,
        // under a frame.
        const std::optional<pacing::clock_time> quiet = quiet_until();
        if (quiet && start < *quiet) {
            pollfd wake = {display::wake_fd(), POLLIN, 0};
            if (poll(&wake, 1, milliseconds_until(std::min(until, *quiet), start)) > 0) {
                return {outcome::interrupted};
            }
            continue;
        }
        if (read_events(milliseconds_until(until, start), display::wake_fd())) {
            return {outcome::interrupted};
        }
    }
}

std::optional<pacing::clock_time> wayland_backend::quiet_until() const {
    // Every so many frames the program waits on the compositor itself again, to take the
    // beat afresh: the refresh period it counts in is measured, not exact.
    constexpr int frames_between_fresh_beats = 30;
    // Not while the window is still being shown, when frames come as the compositor gets
    // round to them.
    constexpr std::uint64_t frames_to_settle = 8;
    if (frame_callback_ == nullptr || !frame_grid_ || frames_done_ < frames_to_settle ||
        frames_since_grid_ >= frames_between_fresh_beats) {
        return std::nullopt;
    }
    return *frame_grid_ + refresh_period_ * (frames_since_grid_ + 1) + std::chrono::milliseconds(1);
}

void wayland_backend::on_keymap(std::uint32_t format, int fd, std::uint32_t size) {
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || xkb_ == nullptr) {
        ::close(fd);
        return;
    }
    void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (text == MAP_FAILED) {
        return;
    }
    xkb_keymap *keymap = xkb_keymap_new_from_buffer(
        xkb_, static_cast<const char *>(text), strnlen(static_cast<const char *>(text), size),
        XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    if (keymap == nullptr) {
        return;
    }
    if (xkb_state_ != nullptr) {
        xkb_state_unref(xkb_state_);
    }
    if (keymap_ != nullptr) {
        xkb_keymap_unref(keymap_);
    }
    keymap_ = keymap;
    xkb_state_ = xkb_state_new(keymap_);
    repeat_key_ = 0;
}

void wayland_backend::on_key(std::uint32_t key, std::uint32_t state) {
    if (state != WL_KEYBOARD_KEY_STATE_PRESSED) {
        if (key == repeat_key_) {
            repeat_key_ = 0;
        }
        return;
    }
    if (!focused_ || xkb_state_ == nullptr) {
        return;
    }
    // xkbcommon numbers keys as X11 does: the evdev code plus 8.
    const xkb_keycode_t code = key + 8;
    const xkb_layout_index_t layout = xkb_state_key_get_layout(xkb_state_, code);
    const xkb_keysym_t *plain_syms = nullptr;
    const int plain_count =
        layout == XKB_LAYOUT_INVALID
            ? 0
            : xkb_keymap_key_get_syms_by_level(keymap_, code, layout, 0, &plain_syms);
    const xkb_keysym_t plain = plain_count > 0 ? plain_syms[0] : XKB_KEY_NoSymbol;
    const display::held_modifiers held{
        xkb_state_mod_name_is_active(xkb_state_, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0,
        xkb_state_mod_name_is_active(xkb_state_, XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE) > 0};
    const int counted =
        display::key_press(plain, held, xkb_state_key_get_one_sym(xkb_state_, code));
    if (counted == 0) {
        return;
    }
    repeat_code_ = counted;
    // The program looks for a key once a frame; this one is looked at now.
    wait_cut_short_ = true;
    // Wayland leaves repeating a held key to the client, at the compositor's rate.
    if (repeat_rate_ > 0 && xkb_keymap_key_repeats(keymap_, code) != 0) {
        repeat_key_ = key;
        next_repeat_ = now() + std::chrono::milliseconds(repeat_delay_ms_);
    } else {
        repeat_key_ = 0;
    }
}

void wayland_backend::fire_due_repeat() {
    if (repeat_key_ == 0 || !focused_) {
        return;
    }
    const pacing::clock_time at = now();
    if (at < next_repeat_) {
        return;
    }
    display::key_pressed(repeat_code_);
    wait_cut_short_ = true;
    const auto interval = std::chrono::microseconds(1'000'000 / repeat_rate_);
    next_repeat_ += interval;
    if (next_repeat_ < at) {
        next_repeat_ = at + interval;
    }
}

awaited_feedback wayland_backend::take_feedback(struct wp_presentation_feedback *feedback) {
    const auto it =
        std::find_if(feedbacks_.begin(), feedbacks_.end(),
                     [feedback](const awaited_feedback &a) { return a.proxy == feedback; });
    awaited_feedback taken;
    if (it != feedbacks_.end()) {
        taken = *it;
        feedbacks_.erase(it);
    }
    wp_presentation_feedback_destroy(feedback);
    return taken;
}

void wayland_backend::on_presented(struct wp_presentation_feedback *feedback, std::uint64_t time_ns,
                                   std::uint32_t refresh_ns, std::uint64_t sequence) {
    const awaited_feedback shown = take_feedback(feedback);
    if (figures_.presented == 0) {
        figures_.first_sequence = figures_.steady_from_sequence = sequence;
        figures_.first_time_ns = time_ns;
        figures_.steady_from_palettes = shown.palettes;
    } else {
        count_step(sequence, shown.palettes);
    }
    if (shown.drawing && figures_.first_drawing_ns == 0) {
        figures_.first_drawing_ns = time_ns;
    }
    figures_.last_sequence = sequence;
    figures_.last_palettes = shown.palettes;
    figures_.last_time_ns = time_ns;
    figures_.refresh_ns = refresh_ns;
    ++figures_.presented;
}

void wayland_backend::count_step(unsigned long long sequence, unsigned long long palettes) {
    const bool next_refresh = sequence == figures_.last_sequence + 1;
    const bool next_palette = palettes == figures_.last_palettes + 1;
    if (!next_refresh || !next_palette) {
        ++figures_.irregular_steps;
        figures_.steady_from_sequence = sequence;
        figures_.steady_from_palettes = palettes;
    }
}

void wayland_backend::on_discarded(struct wp_presentation_feedback *feedback) {
    ++figures_.discarded;
    take_feedback(feedback);
}

}  // namespace

std::unique_ptr<display::backend> make_backend(wl_display *display) {
    return std::make_unique<wayland_backend>(display);
}

}  // namespace wayland

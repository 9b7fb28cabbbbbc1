#include "wayland/wayland_backend.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "display/backend.h"
#include "display/frame_report.h"
#include "fractional-scale-v1-client-protocol.h"
#include "pacing/frame_beat.h"
#include "pacing/frame_pacer.h"
#include "viewporter-client-protocol.h"
#include "wayland/connection.h"
#include "wayland/feedback.h"
#include "wayland/globals.h"
#include "wayland/keyboard.h"
#include "wayland/owned.h"
#include "wayland/presenter.h"
#include "xdg-shell-client-protocol.h"

namespace wayland {

namespace {

using pacing::wait_result;
using outcome = wait_result::outcome;
using pacing::milliseconds_until;

constexpr const char *app_id = "io.github.palcycle.palcycle";
constexpr const char *title = "palcycle";
// wp_fractional_scale_v1 counts in 120ths.
constexpr int fraction_denominator = 120;

// The surface's size, as the compositor and its outputs give it.
struct surface_size {
    int logical_width = 0;  // in surface coordinates
    int logical_height = 0;
    int scale = 1;         // whole-number buffer scale
    int device_width = 0;  // the buffers' size in device pixels
    int device_height = 0;
    bool operator==(const surface_size &) const = default;
};

// The program's window: a full-screen xdg toplevel, or a plain window, with everything it needs
// of the compositor, from open to close; its objects go in the reverse of the order they are
// declared in, the globals last.
class window final : public pacing::frame_source, private globals::observer {
  public:
    explicit window(connection &to) : connection_(to) {}
    window(const window &) = delete;
    window &operator=(const window &) = delete;
    ~window() override = default;

    // Empty on success, else why the picture cannot be shown.
    std::string open(const display::source_picture &picture, bool windowed);
    void set_palette(const RGB *palette);
    void picture_changed() { changed_ = unscanned_drawing_ = true; }
    bool wait_for_frame();
    void handle_input();
    void report_frames() const { feedback_.report(globals_.presentation_clock()); }

  private:
    struct listeners;

    // frame_source, for the beat
    [[nodiscard]] bool has_vblank() const override { return true; }
    void request_vblank() override;
    wait_result wait(pacing::clock_time deadline) override;
    [[nodiscard]] pacing::clock_time now() const override {
        return std::chrono::steady_clock::now();
    }

    // globals::observer
    void seat_offered(wl_registry *registry, std::uint32_t name, std::uint32_t version) override {
        keyboard_.bind_seat(registry, name, version);
    }
    void global_removed(std::uint32_t name) override { keyboard_.global_removed(name); }
    void outputs_changed() override { apply_size(); }

    void make_surface();
    [[nodiscard]] surface_size wanted_size() const;
    void apply_size();
    [[nodiscard]] bool fractional() const { return viewport_ && scale_120ths_ > 0; }
    bool show_if_changed();
    void set_buffer_scaling();
    void ask_for_frame();
    void frame_done(wl_callback *callback);
    [[nodiscard]] bool holding_back_first_frame();
    [[nodiscard]] bool something_drawn();
    void show_before_first_frame();

    connection &connection_;
    display::source_picture picture_{nullptr, 0, 0};
    bool windowed_ = false;
    display::pixel_table table_{};
    bool changed_ = true;
    // Whether the screen shows anything but colour 0 yet, and whether it was drawn on since
    // that was last looked at.
    bool picture_drawn_ = false;
    bool unscanned_drawing_ = true;
    bool wait_cut_short_ = false;
    bool configured_ = false;
    int pending_width_ = 0;  // from the toplevel's configure, in surface coordinates
    int pending_height_ = 0;
    surface_size size_;
    int scale_120ths_ = 0;  // the fractional scale offered, 0 without
    // The frame callbacks the compositor has answered, and how many of them the beat has
    // heard of: the count is the frame counter it is told.
    std::uint64_t frames_done_ = 0;
    std::uint64_t frames_reported_ = 0;

    globals globals_{*this};
    keyboard keyboard_{[this] { wait_cut_short_ = true; }};
    owned<wl_surface> surface_;
    owned<xdg_surface> xdg_surface_;
    owned<xdg_toplevel> toplevel_;
    owned<wp_viewport> viewport_;
    owned<wp_fractional_scale_v1> fractional_;
    presenter presenter_;
    frame_feedback feedback_;
    owned<wl_callback> frame_callback_;
    std::optional<pacing::frame_beat> beat_;
};

window *self(void *data) { return static_cast<window *>(data); }

// Events the program has no use for are taken and dropped.
struct window::listeners {
    static const wl_surface_listener for_surface;
    static const wl_callback_listener for_frame;
    static const xdg_surface_listener for_xdg_surface;
    static const xdg_toplevel_listener for_toplevel;
    static const wp_fractional_scale_v1_listener for_fractional_scale;
};

const wl_surface_listener window::listeners::for_surface = {
    .enter =
        [](void *data, wl_surface *, wl_output *proxy) {
            self(data)->globals_.surface_entered(proxy);
            self(data)->apply_size();
        },
    .leave =
        [](void *data, wl_surface *, wl_output *proxy) {
            self(data)->globals_.surface_left(proxy);
            self(data)->apply_size();
        }};

const wl_callback_listener window::listeners::for_frame = {
    .done = [](void *data, wl_callback *callback, std::uint32_t) {
        self(data)->frame_done(callback);
    }};

const xdg_surface_listener window::listeners::for_xdg_surface = {
    .configure = [](void *data, xdg_surface *surface, std::uint32_t serial) {
        xdg_surface_ack_configure(surface, serial);
        self(data)->configured_ = true;
        self(data)->apply_size();
    }};

const xdg_toplevel_listener window::listeners::for_toplevel = {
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

const wp_fractional_scale_v1_listener window::listeners::for_fractional_scale = {
    .preferred_scale = [](void *data, wp_fractional_scale_v1 *, std::uint32_t scale) {
        self(data)->scale_120ths_ = static_cast<int>(scale);
        self(data)->apply_size();
    }};

std::string window::open(const display::source_picture &picture, bool windowed) {
    picture_ = picture;
    windowed_ = windowed;
    // The screen starts cleared: what is drawn on it from now on is the program's picture.
    picture_drawn_ = false;
    unscanned_drawing_ = true;
    globals_.listen(connection_.display());
    // The globals, then what they say of themselves: the outputs' modes and scales, the
    // seat's keyboard and its keymap.
    connection_.roundtrip();
    connection_.roundtrip();
    if (globals_.compositor() == nullptr || globals_.shm() == nullptr) {
        return "the Wayland compositor offers no wl_compositor or wl_shm";
    }
    if (globals_.wm_base() == nullptr) {
        return "the Wayland compositor offers no xdg-shell";
    }
    size_.scale = globals_.largest_scale();
    make_surface();
    while (!configured_) {
        connection_.read_events(-1, -1);
    }
    beat_.emplace(*this, globals_.refresh_period());
    connection_.flush();
    return "";
}

void window::make_surface() {
    surface_.reset(wl_compositor_create_surface(globals_.compositor()));
    wl_surface_add_listener(surface_.get(), &listeners::for_surface, this);
    keyboard_.read_for(surface_.get());
    if (globals_.viewporter() != nullptr && globals_.fractional_scale_manager() != nullptr) {
        viewport_.reset(wp_viewporter_get_viewport(globals_.viewporter(), surface_.get()));
        fractional_.reset(wp_fractional_scale_manager_v1_get_fractional_scale(
            globals_.fractional_scale_manager(), surface_.get()));
        wp_fractional_scale_v1_add_listener(fractional_.get(), &listeners::for_fractional_scale,
                                            this);
    }
    xdg_surface_.reset(xdg_wm_base_get_xdg_surface(globals_.wm_base(), surface_.get()));
    xdg_surface_add_listener(xdg_surface_.get(), &listeners::for_xdg_surface, this);
    toplevel_.reset(xdg_surface_get_toplevel(xdg_surface_.get()));
    xdg_toplevel_add_listener(toplevel_.get(), &listeners::for_toplevel, this);
    xdg_toplevel_set_title(toplevel_.get(), title);
    xdg_toplevel_set_app_id(toplevel_.get(), app_id);
    if (!windowed_) {
        // No Wayland client can learn which output has the user's focus before it is shown
        // there; the compositor puts a new window on that output.
        xdg_toplevel_set_fullscreen(toplevel_.get(), nullptr);
    }
    wl_surface_commit(surface_.get());
}

surface_size window::wanted_size() const {
    surface_size wanted;
    wanted.logical_width = pending_width_;
    wanted.logical_height = pending_height_;
    if (wanted.logical_width <= 0 || wanted.logical_height <= 0) {
        // The compositor leaves the size to the program: the picture's, in a window; the
        // output's, full screen.
        const output *on = globals_.sizing_output();
        if (windowed_ || on == nullptr || on->mode_width <= 0) {
            wanted.logical_width = picture_.width;
            wanted.logical_height = picture_.height;
        } else {
            wanted.logical_width = on->mode_width / std::max(1, on->scale);
            wanted.logical_height = on->mode_height / std::max(1, on->scale);
        }
    }
    wanted.scale = globals_.entered_scale().value_or(size_.scale);
    wanted.device_width = wanted.logical_width * wanted.scale;
    wanted.device_height = wanted.logical_height * wanted.scale;
    if (fractional()) {
        // Rounded half away from zero, as the fractional-scale protocol says.
        const auto scaled = [this](int logical) {
            return (logical * scale_120ths_ + fraction_denominator / 2) / fraction_denominator;
        };
        wanted.device_width = scaled(wanted.logical_width);
        wanted.device_height = scaled(wanted.logical_height);
    }
    return wanted;
}

void window::apply_size() {
    if (!configured_) {
        return;
    }
    const surface_size wanted = wanted_size();
    if (wanted == size_ && presenter_.has_place()) {
        return;
    }
    size_ = wanted;
    presenter_.fit_to(globals_.shm(), size_.device_width, size_.device_height, picture_.width,
                      picture_.height);
    changed_ = true;
}

void window::ask_for_frame() {
    if (!frame_callback_) {
        frame_callback_.reset(wl_surface_frame(surface_.get()));
        wl_callback_add_listener(frame_callback_.get(), &listeners::for_frame, this);
    }
}

void window::frame_done(wl_callback *callback) {
    if (callback != frame_callback_.get()) {
        wl_callback_destroy(callback);
        return;
    }
    frame_callback_.reset();
    ++frames_done_;
    if (beat_) {
        beat_->frame_given(connection_.last_read_waited());
    }
}

// A fractional scale: a buffer of the device size, shown at the logical size. A whole one:
// the buffer's own scale, and no viewport.
void window::set_buffer_scaling() {
    const bool by_fraction = fractional();
    if (viewport_) {
        wp_viewport_set_destination(viewport_.get(), by_fraction ? size_.logical_width : -1,
                                    by_fraction ? size_.logical_height : -1);
    }
    if (globals_.compositor_version() >= 3) {
        wl_surface_set_buffer_scale(surface_.get(), by_fraction ? 1 : size_.scale);
    }
}

bool window::show_if_changed() {
    if (!changed_ || !configured_ || !presenter_.has_place() || presenter_.all_held()) {
        return false;
    }
    const bool drawing = something_drawn();
    set_buffer_scaling();
    presenter_.show(surface_.get(), picture_, table_, drawing, globals_.compositor_version() >= 4);
    ask_for_frame();
    feedback_.ask(globals_.presentation(), surface_.get(), drawing);
    wl_surface_commit(surface_.get());
    changed_ = false;
    feedback_.committed(drawing, now());
    return true;
}

void window::set_palette(const RGB *palette) {
    table_ = display::make_pixel_table(palette, xrgb8888);
    changed_ = true;
    feedback_.palette_loaded();
}

bool window::wait_for_frame() {
    if (!beat_) {
        return false;
    }
    wait_cut_short_ = false;
    if (frames_done_ == 0) {
        show_before_first_frame();
    }
    if (holding_back_first_frame()) {
        connection_.read_events(0, -1);
        return true;
    }
    const std::uint64_t callbacks_before = frames_reported_;
    const bool frame = beat_->wait_for_frame();
    if (frame) {
        feedback_.frame_given(frames_reported_ > callbacks_before);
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
bool window::holding_back_first_frame() {
    return beat_ && beat_->holding_back_first_frame([this] { return something_drawn(); });
}

bool window::something_drawn() {
    if (!picture_drawn_ && unscanned_drawing_) {
        unscanned_drawing_ = false;
        picture_drawn_ = !display::is_blank(picture_);
    }
    return picture_drawn_;
}

void window::show_before_first_frame() {
    if (feedback_.commits() == 0 || something_drawn()) {
        show_if_changed();
        connection_.flush();
    }
}

void window::handle_input() {
    connection_.read_events(0, -1);
    keyboard_.fire_due_repeat();
    if (!frame_callback_ && !holding_back_first_frame()) {
        show_if_changed();
    }
    connection_.flush();
}

void window::request_vblank() {
    if (frame_callback_) {
        return;
    }
    if (!show_if_changed()) {
        // Nothing new to show: a commit that only asks for the next frame.
        ask_for_frame();
        wl_surface_commit(surface_.get());
    }
    connection_.flush();
}

wait_result window::wait(pacing::clock_time deadline) {
    for (;;) {
        connection_.dispatch_queued();
        keyboard_.fire_due_repeat();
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
            std::min(deadline, keyboard_.next_repeat().value_or(deadline));
        // The compositor lets go of the last buffer just after the commit, and answers the
        // frame callback a frame later: the program sleeps through the first, until just after
        // the second is due on the beat, so that one wake-up takes both. Keys wait as long,
        // under a frame.
        const std::optional<pacing::clock_time> quiet =
            frame_callback_ ? beat_->quiet_until() : std::nullopt;
        if (quiet && start < *quiet) {
            pollfd wake = {display::wake_fd(), POLLIN, 0};
            if (poll(&wake, 1, milliseconds_until(std::min(until, *quiet), start)) > 0) {
                return {outcome::interrupted};
            }
            continue;
        }
        if (connection_.read_events(milliseconds_until(until, start), display::wake_fd())) {
            return {outcome::interrupted};
        }
    }
}

// The display::backend: the connection, and the window on it from open to close.
class wayland_backend final : public display::backend {
  public:
    explicit wayland_backend(wl_display *display) : connection_(display) {}
    ~wayland_backend() override { close(); }
    wayland_backend(const wayland_backend &) = delete;
    wayland_backend &operator=(const wayland_backend &) = delete;

    std::string open(const display::source_picture &picture, bool windowed) override {
        window_ = std::make_unique<window>(connection_);
        return window_->open(picture, windowed);
    }

    void close() override {
        if (!connection_.is_open()) {
            return;
        }
        if (window_) {
            window_->report_frames();
        } else {
            display::report_frames({});  // nothing was shown
        }
        // The window's objects before the connection they were made on.
        window_.reset();
        connection_.disconnect();
    }

    void set_palette(const RGB *palette) override {
        if (window_) {
            window_->set_palette(palette);
        }
    }
    void picture_changed() override {
        if (window_) {
            window_->picture_changed();
        }
    }
    bool wait_for_frame() override { return window_ && window_->wait_for_frame(); }
    void handle_input() override {
        if (window_) {
            window_->handle_input();
        }
    }

  private:
    connection connection_;
    std::unique_ptr<window> window_;
};

}  // namespace

std::unique_ptr<display::backend> make_backend(wl_display *display) {
    return std::make_unique<wayland_backend>(display);
}

}  // namespace wayland

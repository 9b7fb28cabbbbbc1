#include "wayland/wayland_backend.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "display/backend.h"
#include "display/frame_report.h"
#include "idle-inhibit-unstable-v1-client-protocol.h"
#include "pacing/frame_beat.h"
#include "pacing/frame_pacer.h"
#include "session_bus/screen_saver.h"
#include "wayland/connection.h"
#include "wayland/feedback.h"
#include "wayland/globals.h"
#include "wayland/keyboard.h"
#include "wayland/owned.h"
#include "wayland/presenter.h"
#include "wayland/window.h"

namespace wayland {

namespace {

using pacing::wait_result;
using outcome = wait_result::outcome;
using pacing::milliseconds_until;

// Everything the program holds of the compositor's from open to close, its objects going in
// the reverse of the order they are declared in, the globals last; and the frame loop: one
// commit per displayed frame, paced by the compositor's frame callbacks.
class session final : public pacing::frame_source,
                      private globals::observer,
                      private window::observer {
  public:
    explicit session(connection &to) : connection_(to) {}
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session() override = default;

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

    // window::observer
    void size_may_have_changed() override { apply_size(); }
    void close_requested() override {
        wait_cut_short_ = true;
        display::close_requested();
    }

    [[nodiscard]] std::string unanswered(connection::waited waited) const;
    void apply_size();
    void keep_screen_on();
    bool show_if_changed();
    void ask_for_frame();
    void frame_done(wl_callback *callback, std::uint32_t time_ms);
    [[nodiscard]] bool holding_back_first_frame();
    [[nodiscard]] bool something_drawn();
    void show_before_first_frame();

    connection &connection_;
    display::source_picture picture_{nullptr, 0, 0};
    display::pixel_table table_{};
    bool changed_ = true;
    // Whether the screen shows anything but colour 0 yet, and whether it was drawn on since
    // that was last looked at.
    bool picture_drawn_ = false;
    bool unscanned_drawing_ = true;
    bool wait_cut_short_ = false;
    // The frame callbacks the compositor has answered, and how many of them the beat has
    // heard of: the count is the frame counter it is told.
    std::uint64_t frames_done_ = 0;
    std::uint64_t frames_reported_ = 0;

    globals globals_{*this};
    keyboard keyboard_{[this] { wait_cut_short_ = true; }};
    window window_{globals_, *this};
    presenter presenter_;
    frame_feedback feedback_;
    owned<wl_callback> frame_callback_;
    std::optional<pacing::frame_beat> beat_;
    owned<zwp_idle_inhibitor_v1> idle_inhibitor_;
    session_bus::screen_saver_inhibitor screen_saver_;
};

session *self(void *data) { return static_cast<session *>(data); }

struct session::listeners {
    static const wl_callback_listener for_frame;
};

const wl_callback_listener session::listeners::for_frame = {
    .done = [](void *data, wl_callback *callback, std::uint32_t time_ms) {
        handled_in_listener([=] { self(data)->frame_done(callback, time_ms); });
    }};

std::string session::open(const display::source_picture &picture, bool windowed) {
    picture_ = picture;
    // The screen starts cleared: what is drawn on it from now on is the program's picture.
    picture_drawn_ = false;
    unscanned_drawing_ = true;
    globals_.listen(connection_.display());
    // The globals, then what they say of themselves: the outputs' modes and scales, the
    // seat's keyboard and its keymap.
    for (int round = 0; round < 2; ++round) {
        if (const auto waited = connection_.roundtrip_at_start(display::wake_fd());
            waited != connection::waited::answered) {
            return unanswered(waited);
        }
    }
    if (globals_.compositor() == nullptr || globals_.shm() == nullptr) {
        return "the Wayland compositor offers no wl_compositor or wl_shm";
    }
    if (globals_.wm_base() == nullptr) {
        return "the Wayland compositor offers no xdg-shell";
    }
    window_.make(picture.width, picture.height, windowed);
    keep_screen_on();
    keyboard_.read_for(window_.surface());
    if (const auto waited =
            connection_.await_at_start([this] { return window_.configured(); }, display::wake_fd());
        waited != connection::waited::answered) {
        return unanswered(waited);
    }
    beat_.emplace(*this, globals_.refresh_period());
    connection_.flush();
    return "";
}

// Asked to stop while waiting, the program looks and ends by that signal at once: the screen
// it is given is one that never shows and has no frames to wait for, with nothing said.
std::string session::unanswered(connection::waited waited) const {
    return waited == connection::waited::no_answer ? connection_.no_answer_problem() : "";
}

// The compositor keeps the screen on while the surface is shown. Where it offers no way to ask
// (GNOME's mutter), the session's screen saver is asked instead, as under X.
void session::keep_screen_on() {
    if (globals_.idle_inhibit_manager() != nullptr) {
        idle_inhibitor_.reset(made(zwp_idle_inhibit_manager_v1_create_inhibitor(
            globals_.idle_inhibit_manager(), window_.surface())));
    } else {
        screen_saver_.ask();
    }
}

void session::apply_size() {
    if (!window_.configured()) {
        return;
    }
    if (!window_.take_size() && presenter_.has_place()) {
        return;
    }
    const surface_size &size = window_.size();
    presenter_.fit_to(globals_.shm(), size.device_width, size.device_height, picture_.width,
                      picture_.height);
    changed_ = true;
}

void session::ask_for_frame() {
    if (!frame_callback_) {
        frame_callback_.reset(made(wl_surface_frame(window_.surface())));
        wl_callback_add_listener(frame_callback_.get(), &listeners::for_frame, this);
    }
}

void session::frame_done(wl_callback *callback, std::uint32_t time_ms) {
    if (callback != frame_callback_.get()) {
        wl_callback_destroy(callback);
        return;
    }
    frame_callback_.reset();
    ++frames_done_;
    if (beat_) {
        // Callbacks are frames no faster than the compositor says it shows them, where it
        // counts its refreshes.
        if (const std::optional<pacing::duration> shown = feedback_.refresh_shown()) {
            beat_->frames_shown_every(*shown);
        }
        beat_->frame_given(connection_.last_read_waited(), time_ms);
    }
}

bool session::show_if_changed() {
    if (!changed_ || !window_.configured() || !presenter_.has_place() || presenter_.all_held()) {
        return false;
    }
    const bool drawing = something_drawn();
    window_.set_buffer_scaling();
    presenter_.show(window_.surface(), picture_, table_, drawing,
                    globals_.compositor_version() >= 4);
    ask_for_frame();
    feedback_.ask(globals_.presentation(), window_.surface(), drawing);
    wl_surface_commit(window_.surface());
    changed_ = false;
    feedback_.committed(drawing, now());
    return true;
}

void session::set_palette(const RGB *palette) {
    table_ = display::make_pixel_table(palette, xrgb8888);
    changed_ = true;
    feedback_.palette_loaded();
}

bool session::wait_for_frame() {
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
bool session::holding_back_first_frame() {
    return beat_ && beat_->holding_back_first_frame([this] { return something_drawn(); });
}

bool session::something_drawn() {
    if (!picture_drawn_ && unscanned_drawing_) {
        unscanned_drawing_ = false;
        picture_drawn_ = !display::is_blank(picture_);
    }
    return picture_drawn_;
}

void session::show_before_first_frame() {
    if (feedback_.commits() == 0 || something_drawn()) {
        show_if_changed();
        connection_.flush();
    }
}

void session::handle_input() {
    connection_.read_events(0, -1);
    keyboard_.fire_due_repeat();
    if (!frame_callback_ && !holding_back_first_frame()) {
        show_if_changed();
    }
    connection_.flush();
}

void session::request_vblank() {
    if (frame_callback_) {
        return;
    }
    if (!show_if_changed()) {
        // Nothing new to show: a commit that only asks for the next frame.
        ask_for_frame();
        wl_surface_commit(window_.surface());
    }
    connection_.flush();
}

wait_result session::wait(pacing::clock_time deadline) {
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

// The display::backend: the connection, and the session on it from open to close.
class wayland_backend final : public display::backend {
  public:
    explicit wayland_backend(connection &&to) : connection_(std::move(to)) {}
    ~wayland_backend() override { close(); }
    wayland_backend(const wayland_backend &) = delete;
    wayland_backend &operator=(const wayland_backend &) = delete;

    std::string open(const display::source_picture &picture, bool windowed) override {
        session_ = std::make_unique<session>(connection_);
        return session_->open(picture, windowed);
    }

    void close() override {
        if (!connection_.is_open()) {
            return;
        }
        if (session_) {
            session_->report_frames();
        } else {
            display::report_frames({});  // nothing was shown
        }
        // The session's objects before the connection they were made on.
        session_.reset();
        connection_.disconnect();
    }

    void set_palette(const RGB *palette) override {
        if (session_) {
            session_->set_palette(palette);
        }
    }
    void picture_changed() override {
        if (session_) {
            session_->picture_changed();
        }
    }
    bool wait_for_frame() override { return session_ && session_->wait_for_frame(); }
    void handle_input() override {
        if (session_) {
            session_->handle_input();
        }
    }

  private:
    connection connection_;
    std::unique_ptr<session> session_;
};

}  // namespace

std::unique_ptr<display::backend> make_backend(connection &&to) {
    return std::make_unique<wayland_backend>(std::move(to));
}

}  // namespace wayland

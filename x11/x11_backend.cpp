#include "x11/x11_backend.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/present.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display/frame_report.h"
#include "display/messages.h"
#include "pacing/frame_pacer.h"
#include "session_bus/screen_saver.h"
#include "x11/blank_start.h"
#include "x11/connection.h"
#include "x11/keyboard.h"
#include "x11/monitors.h"
#include "x11/presenter.h"
#include "x11/window_identity.h"
#include "x11/xcb_owned.h"

namespace x11 {

namespace {

using pacing::wait_result;
using outcome = wait_result::outcome;

// The program's window, or the picture's window inside it, was taken away. Destroying the
// window takes the picture's first, so which of the two went is told by whether the window is
// still there; the round trip also hears of a connection that is going.
[[noreturn]] void exit_window_gone(xcb_connection_t *c, xcb_window_t window) {
    xcb_generic_error_t *error = nullptr;
    const auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error));
    const bool window_there = error == nullptr;
    std::free(error);
    if (xcb_connection_has_error(c) != 0) {
        exit_connection_lost(c);
    }
    if (window_there && !geometry) {
        display::exit_out_of_memory();
    }
    display::say(window_there ? "the window's picture was destroyed by another program"
                              : "the window was destroyed by another program");
    _exit(EXIT_FAILURE);
}

template <typename Event>
const Event &as(const xcb_generic_event_t &event) {
    return *reinterpret_cast<const Event *>(&event);
}

class x11_backend final : public display::backend, public pacing::frame_source {
  public:
    x11_backend(owned_connection connection, int screen)
        : connection_(std::move(connection)),
          setup_(xcb_get_setup(connection_.get())),
          screen_(screen_numbered(setup_, screen)),
          identity_(connection_.get(), screen_) {
        learn_extensions(connection_.get());
    }
    ~x11_backend() override { close(); }

    std::string open(const display::source_picture &picture, bool windowed) override;
    void close() override;
    void set_palette(const RGB *palette) override;
    void picture_changed() override {
        changed_ = drawn_ = true;
        blank_start_.drawn();
    }
    bool wait_for_frame() override;
    void handle_input() override;

  private:
    // frame_source, for the pacer
    [[nodiscard]] bool has_vblank() const override { return presenter_->has_present(); }
    void request_vblank() override;
    wait_result wait(pacing::clock_time deadline) override;
    [[nodiscard]] pacing::clock_time now() const override {
        return std::chrono::steady_clock::now();
    }

    [[nodiscard]] xcb_connection_t *connection() const { return connection_.get(); }
    void choose_monitor();
    void create_window(const rectangle &area);
    void keep_screen_saver_away();

    bool show_if_changed();
    bool holding_back_first_frame() { return blank_start_.holding_back(picture_, now()); }
    void flush();
    void count_frame();
    // Handles every event that has arrived, wherever it is called from.
    void handle_events();
    void handle_event(const xcb_generic_event_t &event);
    void handle_error(const xcb_generic_error_t &error);
    void handle_window_manager_message(const xcb_client_message_event_t &message);
    void handle_completion(const std::optional<presenter::completion> &completed);
    void first_shown();
    void handle_key(const xcb_key_press_event_t &press);
    void handle_resize(int width, int height);
    void follow_monitor_change();

    // Declared in the order of their making: each is taken down before what it needs.
    owned_connection connection_;
    const xcb_setup_t *setup_;
    const xcb_screen_t *screen_;
    window_identity identity_;
    keyboard_map keyboard_;
    xcb_window_t window_ = 0;
    std::uint8_t monitor_change_event_ = 0;
    bool window_manager_ = false;
    bool windowed_ = false;
    bool mapped_ = false;
    // The server's time at the latest change to a property of the window. The window is
    // described before it is mapped, so the changes' events come before word that it is shown.
    xcb_timestamp_t server_time_ = XCB_CURRENT_TIME;
    monitor monitor_;
    std::size_t monitor_count_ = 1;
    int area_width_ = 0;
    int area_height_ = 0;
    display::source_picture picture_{nullptr, 0, 0};
    pixel_format format_;
    display::pixel_table table_{};
    std::unique_ptr<presenter> presenter_;
    std::unique_ptr<pacing::frame_pacer> pacer_;
    pacing::duration refresh_period_ = pacing::default_refresh_period;
    bool changed_ = true;  // something not yet shown: drawing or a palette
    bool drawn_ = false;   // drawing among it
    blank_start blank_start_;
    // The Present request whose completion is the next frame.
    std::optional<std::uint32_t> awaited_;
    // Its completion, kept for the pacer's next wait: it may arrive while the program polls for
    // keys between frames, and a completion lost there would leave the pacer waiting for it
    // for ever, with nothing new presented.
    std::optional<std::uint64_t> vblank_arrived_;
    std::uint64_t last_vblank_msc_ = 0;
    bool wait_cut_short_ = false;
    // For the frame report, what the presenter does not count: palette loads, the waits that
    // ended at a vertical blank with the frame counter at the first and last of them, those
    // the clock ended, and drawing shown between them.
    display::frame_figures frames_;
    session_bus::screen_saver_inhibitor screen_saver_;
};

std::string x11_backend::open(const display::source_picture &picture, bool windowed) {
    if (screen_ == nullptr) {
        return setup_ == nullptr || xcb_setup_roots_length(setup_) == 0
                   ? "the X server offers no screen"
                   : "the X server has no screen of that number";
    }
    const auto format = screen_pixel_format(setup_, screen_);
    if (!format) {
        return "the X server's screen is not a true-colour display of 15, 16, 24 or 30 bits";
    }
    format_ = *format;
    picture_ = picture;
    windowed_ = windowed;
    window_manager_ = identity_.window_manager_running();
    choose_monitor();
    const rectangle area =
        windowed ? rectangle{monitor_.area.x, monitor_.area.y, picture.width, picture.height}
                 : monitor_.area;
    area_width_ = area.width;
    area_height_ = area.height;
    create_window(area);
    identity_.describe(window_, windowed ? std::nullopt : std::optional(monitor_.area));
    hide_pointer(connection(), window_);
    monitor_change_event_ = follow_monitor_changes(connection(), screen_->root);
    keep_screen_saver_away();
    xcb_map_window(connection(), window_);
    keyboard_.read(connection(), setup_);
    refresh_period_ =
        refresh_period_at(connection(), screen_->root, area.centre_x(), area.centre_y());
    presenter_ = std::make_unique<presenter>(connection(), window_, format_);
    presenter_->fit_to(area_width_, area_height_, picture.width, picture.height);
    pacer_ = std::make_unique<pacing::frame_pacer>(*this, refresh_period_);
    blank_start_.begin(now(), refresh_period_);
    flush();
    start_up_done();
    return "";
}

// The monitor the user is looking at is the one with the pointer on it.
void x11_backend::choose_monitor() {
    const auto pointer = await(connection(), xcb_query_pointer_reply,
                               xcb_query_pointer(connection(), screen_->root));
    const std::vector<monitor> monitors = list_monitors(connection(), screen_);
    monitor_count_ = monitors.size();
    monitor_ = monitor_at(monitors, pointer ? pointer->root_x : 0, pointer ? pointer->root_y : 0);
}

void x11_backend::create_window(const rectangle &area) {
    window_ = new_id(connection());
    const std::uint32_t values[] = {
        screen_->black_pixel, 0,
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
            XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection(), XCB_COPY_FROM_PARENT, window_, screen_->root,
                      static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                      static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK, values);
}

// Until the connection closes, which ends the suspension with it; and the session's screen
// saver, which under Xwayland is the only one that reaches the compositor.
void x11_backend::keep_screen_saver_away() {
    screen_saver_.ask();
    const xcb_query_extension_reply_t *saver =
        xcb_get_extension_data(connection(), &xcb_screensaver_id);
    if (saver != nullptr && saver->present != 0) {
        xcb_screensaver_suspend(connection(), 1);
    }
}

void x11_backend::close() {
    if (!connection_) {
        return;
    }
    if (presenter_) {
        display::frame_figures figures = frames_;
        presenter_->fill_in(figures);
        display::report_frames(figures);
    }
    // As the destructor would take them down. The server takes down the window, its pixmaps
    // and the screen-saver suspension with the connection; nothing here waits on a server that
    // may have stopped answering.
    pacer_.reset();
    presenter_.reset();
    connection_.reset();
    screen_saver_.release();
}

void x11_backend::set_palette(const RGB *palette) {
    table_ = display::make_pixel_table(palette, format_.layout);
    changed_ = true;
    ++frames_.palettes;
}

void x11_backend::flush() {
    if (xcb_flush(connection()) <= 0 || xcb_connection_has_error(connection()) != 0) {
        exit_connection_lost(connection());
    }
}

bool x11_backend::show_if_changed() {
    if (!changed_ || !presenter_->show(picture_, table_)) {
        return false;
    }
    changed_ = drawn_ = false;
    if (presenter_->has_present()) {
        awaited_ = presenter_->last_serial();
    }
    return true;
}

bool x11_backend::wait_for_frame() {
    if (!connection_) {
        return false;
    }
    wait_cut_short_ = false;
    if (holding_back_first_frame()) {
        handle_events();
        flush();
        return true;
    }
    const bool frame = pacer_->wait_for_frame();
    if (!presenter_->has_present()) {
        show_if_changed();
        flush();
    }
    if (frame) {
        count_frame();
    }
    return frame;
}

void x11_backend::count_frame() {
    if (!presenter_->has_present() || !pacer_->locked_to_display()) {
        ++frames_.frames_on_clock;
        return;
    }
    if (frames_.frames_on_display++ == 0) {
        frames_.first_frame_sequence = last_vblank_msc_;
    }
    frames_.last_frame_sequence = last_vblank_msc_;
}

void x11_backend::handle_input() {
    if (!connection_) {
        return;
    }
    handle_events();
    // Drawing needs no palette load to be seen: it goes at the next vertical blank, unless a
    // frame is already on its way, which will carry it.
    if (drawn_ && !awaited_ && !holding_back_first_frame() && show_if_changed()) {
        ++frames_.drawings;
    }
    flush();
}

void x11_backend::request_vblank() {
    // What is new goes at the next vertical blank, even with drawing on its way already: the
    // later presentation replaces it there, and its completion is the frame.
    if (!show_if_changed() && !awaited_) {
        presenter_->notify_next_vblank();
        awaited_ = presenter_->last_serial();
    }
    flush();
}

wait_result x11_backend::wait(pacing::clock_time deadline) {
    for (;;) {
        handle_events();
        if (vblank_arrived_) {
            return {outcome::vblank, *std::exchange(vblank_arrived_, std::nullopt)};
        }
        if (wait_cut_short_) {
            return {outcome::interrupted};
        }
        const pacing::clock_time start = now();
        if (start >= deadline) {
            return {outcome::deadline};
        }
        pollfd fds[2] = {{display::wake_fd(), POLLIN, 0},
                         {xcb_get_file_descriptor(connection()), POLLIN, 0}};
        poll(fds, 2, pacing::milliseconds_until(deadline, start));
        if ((fds[0].revents & POLLIN) != 0) {
            return {outcome::interrupted};
        }
    }
}

void x11_backend::handle_events() {
    while (const auto event = own(xcb_poll_for_event(connection()))) {
        handle_event(*event);
    }
    if (xcb_connection_has_error(connection()) != 0) {
        exit_connection_lost(connection());
    }
    xcb_special_event *present = presenter_ ? presenter_->present_events() : nullptr;
    if (present == nullptr) {
        return;
    }
    while (const auto event = own(xcb_poll_for_special_event(connection(), present))) {
        handle_completion(presenter_->take_present_event(event.get()));
    }
}

void x11_backend::handle_completion(const std::optional<presenter::completion> &completed) {
    if (completed && awaited_ && completed->serial == *awaited_) {
        awaited_.reset();
        last_vblank_msc_ = completed->msc;
        vblank_arrived_ = completed->msc;
    }
}

void x11_backend::handle_event(const xcb_generic_event_t &event) {
    // Events another client made up and sent are not the user's.
    const bool sent = (event.response_type & 0x80) != 0;
    const std::uint8_t type = event.response_type & 0x7f;
    switch (type) {
        case 0:
            handle_error(as<xcb_generic_error_t>(event));
            return;
        case XCB_KEY_PRESS:
            if (!sent) {
                handle_key(as<xcb_key_press_event_t>(event));
            }
            return;
        case XCB_EXPOSE:
            changed_ = true;
            return;
        case XCB_CONFIGURE_NOTIFY:
            if (const auto &configure = as<xcb_configure_notify_event_t>(event);
                configure.window == window_) {
                handle_resize(configure.width, configure.height);
            }
            return;
        case XCB_PROPERTY_NOTIFY:
            // The server's own word only: the time goes to the window manager.
            if (const auto &change = as<xcb_property_notify_event_t>(event);
                !sent && change.window == window_) {
                server_time_ = change.time;
            }
            return;
        case XCB_MAP_NOTIFY:
            if (!mapped_ && as<xcb_map_notify_event_t>(event).window == window_) {
                mapped_ = true;
                first_shown();
            }
            return;
        case XCB_DESTROY_NOTIFY:
            if (const xcb_window_t gone = as<xcb_destroy_notify_event_t>(event).window;
                gone == window_ || (presenter_ && gone == presenter_->window())) {
                exit_window_gone(connection(), window_);
            }
            return;
        case XCB_CLIENT_MESSAGE:
            handle_window_manager_message(as<xcb_client_message_event_t>(event));
            return;
        case XCB_MAPPING_NOTIFY:
            if (as<xcb_mapping_notify_event_t>(event).request == XCB_MAPPING_KEYBOARD) {
                keyboard_.read(connection(), setup_);
            }
            return;
        default:
            if (monitor_change_event_ != 0 && type == monitor_change_event_) {
                follow_monitor_change();
            }
            return;
    }
}

void x11_backend::handle_error(const xcb_generic_error_t &error) {
    if (error.error_code == XCB_WINDOW || error.error_code == XCB_DRAWABLE) {
        if (error.resource_id == window_ ||
            (presenter_ && error.resource_id == presenter_->window())) {
            exit_window_gone(connection(), window_);
        }
    }
    exit_protocol_error(error);
}

void x11_backend::handle_window_manager_message(const xcb_client_message_event_t &message) {
    switch (identity_.request_in(message)) {
        case window_manager_request::close:
            wait_cut_short_ = true;
            display::close_requested();
            return;
        case window_manager_request::ping:
            identity_.answer_ping(message);
            return;
        case window_manager_request::none:
            return;
    }
}

void x11_backend::first_shown() {
    if (window_manager_) {
        if (!windowed_) {
            identity_.ask_for_full_screen(window_, monitor_, monitor_count_);
        }
        identity_.ask_to_be_active(window_, server_time_);
    }
    identity_.take_unclaimed_focus(window_);
}

void x11_backend::handle_key(const xcb_key_press_event_t &press) {
    if (keyboard_.press(press) != 0) {
        // The program looks for a key once a frame; this one is looked at now.
        wait_cut_short_ = true;
    }
}

void x11_backend::handle_resize(int width, int height) {
    if (width == area_width_ && height == area_height_) {
        return;
    }
    area_width_ = width;
    area_height_ = height;
    presenter_->fit_to(width, height, picture_.width, picture_.height);
    changed_ = true;
}

void x11_backend::follow_monitor_change() {
    // A window manager keeps a full-screen window on its monitor; without one, the program
    // does, and a plain window stays as the user left it.
    if (windowed_ || window_manager_) {
        return;
    }
    monitor_ = monitor_at(list_monitors(connection(), screen_), monitor_.area.centre_x(),
                          monitor_.area.centre_y());
    const std::uint32_t geometry[] = {static_cast<std::uint32_t>(monitor_.area.x),
                                      static_cast<std::uint32_t>(monitor_.area.y),
                                      static_cast<std::uint32_t>(monitor_.area.width),
                                      static_cast<std::uint32_t>(monitor_.area.height)};
    xcb_configure_window(connection(), window_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         geometry);
}

}  // namespace

// A stop asked for before the server answered: the program ends by it before it shows
// anything, so there is nothing to show on.
class stopped_backend final : public display::backend {
  public:
    std::string open(const display::source_picture & /*picture*/, bool /*windowed*/) override {
        return "stopped before the X server answered";
    }
    void close() override {}
    void set_palette(const RGB * /*palette*/) override {}
    void picture_changed() override {}
    bool wait_for_frame() override { return false; }
    void handle_input() override {}
};

std::unique_ptr<display::backend> make_backend(xcb_connection_t *connection, int screen) {
    owned_connection owner(connection);
    return std::make_unique<x11_backend>(std::move(owner), screen);
}

std::unique_ptr<display::backend> connect(std::string &problem) try {
    watch_for_stop(display::wake_fd());
    opened_connection opened = connect_to_display(display::wake_fd());
    if (opened.stopped) {
        return std::make_unique<stopped_backend>();
    }
    problem = std::move(opened.problem);
    return opened.connection ? make_backend(opened.connection.release(), opened.screen) : nullptr;
} catch (const std::bad_alloc &) {
    display::exit_out_of_memory();
}

}  // namespace x11

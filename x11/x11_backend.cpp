#include "x11/x11_backend.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/present.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "display/icon.h"
#include "display/keys.h"
#include "display/messages.h"
#include "pacing/frame_pacer.h"
#include "x11/presenter.h"
#include "x11/xcb_reply.h"

namespace x11 {

namespace {

using pacing::wait_result;
using outcome = wait_result::outcome;

constexpr const char *program_name = "palcycle";
using pacing::default_refresh_period;
using pacing::milliseconds_until;
constexpr std::uint16_t shift_mask = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t ctrl_mask = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t alt_mask = XCB_MOD_MASK_1;
constexpr int icon_sizes[] = {48, 64, 128};

struct rectangle {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    [[nodiscard]] bool holds(int px, int py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
};

// The end of the program when the X server can no longer be spoken to.
[[noreturn]] void exit_connection_lost() {
    // xcb also gives up on a connection when it cannot allocate for it.
    display::say("lost the connection to the X server",
                 display::memory_is_short() ? display::description(ENOMEM) : nullptr);
    _exit(EXIT_FAILURE);
}

// The window is gone: destroyed by another program, or by a server on its way out, which
// takes the connection with it a moment later and is the cause to name.
[[noreturn]] void exit_window_destroyed(xcb_connection_t *c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c) != 0) {
        exit_connection_lost();
    }
    display::say("the window was destroyed by another program");
    _exit(EXIT_FAILURE);
}

const char *error_name(std::uint8_t code) {
    static constexpr std::array<const char *, 18> names = {
        "Success",   "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
        "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
        "BadAccess", "BadAlloc",   "BadColormap",      "BadGC",     "BadIDChoice",
        "BadName",   "BadLength",  "BadImplementation"};
    return code < std::size(names) ? names[code] : "an extension's error";
}

[[noreturn]] void exit_protocol_error(const xcb_generic_error_t &error) {
    char line[120];
    std::snprintf(line, sizeof line, "%s (error %u, request %u.%u)", error_name(error.error_code),
                  error.error_code, error.major_code, error.minor_code);
    display::say("the X server refused a request", line);
    _exit(EXIT_FAILURE);
}

class atoms {
  public:
    enum name : std::size_t {
        wm_protocols,
        wm_delete_window,
        wm_client_machine,
        net_wm_ping,
        net_active_window,
        net_wm_name,
        net_wm_pid,
        net_wm_icon,
        net_wm_state,
        net_wm_state_fullscreen,
        net_wm_fullscreen_monitors,
        net_wm_bypass_compositor,
        net_supporting_wm_check,
        utf8_string,
        count
    };

    explicit atoms(xcb_connection_t *c) {
        static constexpr std::array<const char *, count> names = {"WM_PROTOCOLS",
                                                                  "WM_DELETE_WINDOW",
                                                                  "WM_CLIENT_MACHINE",
                                                                  "_NET_WM_PING",
                                                                  "_NET_ACTIVE_WINDOW",
                                                                  "_NET_WM_NAME",
                                                                  "_NET_WM_PID",
                                                                  "_NET_WM_ICON",
                                                                  "_NET_WM_STATE",
                                                                  "_NET_WM_STATE_FULLSCREEN",
                                                                  "_NET_WM_FULLSCREEN_MONITORS",
                                                                  "_NET_WM_BYPASS_COMPOSITOR",
                                                                  "_NET_SUPPORTING_WM_CHECK",
                                                                  "UTF8_STRING"};
        std::array<xcb_intern_atom_cookie_t, count> cookies{};
        for (std::size_t k = 0; k < count; ++k) {
            cookies[k] =
                xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[k])), names[k]);
        }
        for (std::size_t k = 0; k < count; ++k) {
            reply r(xcb_intern_atom_reply(c, cookies[k], nullptr));
            values_[k] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        }
    }
    xcb_atom_t operator[](name n) const { return values_[n]; }

  private:
    std::array<xcb_atom_t, count> values_{};
};

struct monitor {
    rectangle area;
    int index = 0;  // in the server's list, as _NET_WM_FULLSCREEN_MONITORS counts
};

std::vector<monitor> list_monitors(xcb_connection_t *c, const xcb_screen_t *screen) {
    std::vector<monitor> found;
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext != nullptr && ext->present != 0) {
        reply version(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        const bool has_monitors =
            version && (version->major_version > 1 || version->minor_version >= 5);
        if (has_monitors) {
            reply monitors(xcb_randr_get_monitors_reply(
                c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
            int index = 0;
            for (auto m = monitors ? xcb_randr_get_monitors_monitors_iterator(monitors.value)
                                   : xcb_randr_monitor_info_iterator_t{};
                 monitors && m.rem != 0; xcb_randr_monitor_info_next(&m)) {
                found.push_back({{m.data->x, m.data->y, m.data->width, m.data->height}, index++});
            }
        }
    }
    if (found.empty()) {
        found.push_back({{0, 0, screen->width_in_pixels, screen->height_in_pixels}, 0});
    }
    return found;
}

// The monitor that holds the point, else the first.
monitor monitor_at(const std::vector<monitor> &monitors, int x, int y) {
    for (const monitor &m : monitors) {
        if (m.area.holds(x, y)) {
            return m;
        }
    }
    return monitors.front();
}

double mode_rate(const xcb_randr_mode_info_t &mode) {
    if (mode.dot_clock == 0 || mode.htotal == 0 || mode.vtotal == 0) {
        return 0;
    }
    double lines = mode.vtotal;
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0) {
        lines *= 2;
    }
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0) {
        lines /= 2;
    }
    return mode.dot_clock / (mode.htotal * lines);
}

// The refresh rate of the CRTC that shows the point, else of the first active one; 0 unknown.
double refresh_rate_at(xcb_connection_t *c, xcb_window_t root, int x, int y) {
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext == nullptr || ext->present == 0) {
        return 0;
    }
    reply res(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!res) {
        return 0;
    }
    const xcb_randr_crtc_t *crtcs = xcb_randr_get_screen_resources_current_crtcs(res.value);
    const int crtc_count = xcb_randr_get_screen_resources_current_crtcs_length(res.value);
    const xcb_randr_mode_info_t *modes = xcb_randr_get_screen_resources_current_modes(res.value);
    const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.value);
    double fallback = 0;
    for (int i = 0; i < crtc_count; ++i) {
        reply info(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr));
        if (!info || info->mode == XCB_NONE) {
            continue;
        }
        double rate = 0;
        for (int m = 0; m < mode_count; ++m) {
            if (modes[m].id == info->mode) {
                rate = mode_rate(modes[m]);
            }
        }
        const rectangle shown{info->x, info->y, info->width, info->height};
        if (rate > 0 && shown.holds(x, y)) {
            return rate;
        }
        if (fallback == 0) {
            fallback = rate;
        }
    }
    return fallback;
}

class x11_backend final : public display::backend, public pacing::frame_source {
  public:
    explicit x11_backend(xcb_connection_t *connection)
        : connection_(connection),
          setup_(xcb_get_setup(connection)),
          screen_(xcb_setup_roots_iterator(setup_).data),
          atoms_(connection) {}
    ~x11_backend() override { close(); }

    std::string open(const display::source_picture &picture, bool windowed) override;
    void close() override;
    void report_frames() const;
    void set_palette(const RGB *palette) override;
    void picture_changed() override { changed_ = drawn_ = true; }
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

    [[nodiscard]] bool window_manager_running() const;
    void create_window(const rectangle &area);
    void set_properties();
    void set_property(atoms::name property, xcb_atom_t type, std::uint8_t format, std::size_t count,
                      const void *data);
    void set_icon();
    void hide_pointer();
    void tell_window_manager(atoms::name type, std::array<std::uint32_t, 5> data);
    void ask_for_full_screen();
    void read_keyboard_map();
    [[nodiscard]] xcb_keysym_t keysym_of(xcb_keycode_t code, int column) const;
    void measure_refresh_period(const rectangle &area);

    bool show_if_changed();
    void flush();
    // Handles every event that has arrived, wherever it is called from.
    void handle_events();
    void handle_event(const xcb_generic_event_t *event);
    void first_shown();
    void handle_key(const xcb_key_press_event_t &press);
    void handle_resize(int width, int height);
    void follow_monitor_change();

    xcb_connection_t *connection_;
    const xcb_setup_t *setup_;
    const xcb_screen_t *screen_;
    atoms atoms_;
    xcb_window_t window_ = 0;
    std::uint8_t randr_event_base_ = 0;
    bool window_manager_ = false;
    bool windowed_ = false;
    bool mapped_ = false;
    monitor monitor_;
    std::size_t monitor_count_ = 1;
    int area_width_ = 0;
    int area_height_ = 0;
    display::source_picture picture_{nullptr, 0, 0};
    pixel_format format_;
    display::pixel_table table_{};
    std::unique_ptr<presenter> presenter_;
    std::unique_ptr<pacing::frame_pacer> pacer_;
    pacing::duration refresh_period_ = default_refresh_period;
    bool changed_ = true;  // something not yet shown: drawing or a palette
    bool drawn_ = false;   // drawing among it
    // The Present request whose completion is the next frame.
    std::optional<std::uint32_t> awaited_;
    // Its completion, kept for the pacer's next wait: it may arrive while the program polls for
    // keys between frames, and a completion lost there would leave the pacer waiting for it
    // for ever, with nothing new presented.
    std::optional<std::uint64_t> vblank_arrived_;
    std::uint64_t last_vblank_msc_ = 0;
    bool wait_cut_short_ = false;
    // For the frame report: the waits that ended at a vertical blank, and the frame counter
    // at the first and last of them; drawing shown between them.
    std::uint64_t rotations_ = 0;
    std::uint64_t first_rotation_msc_ = 0;
    std::uint64_t last_rotation_msc_ = 0;
    std::uint64_t drawings_shown_ = 0;

    xcb_keycode_t min_keycode_ = 0;
    int keysyms_per_keycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
};

bool x11_backend::window_manager_running() const {
    // EWMH: a window manager names a window of its own on the root, which names itself.
    const auto check = [this](xcb_window_t w) -> xcb_window_t {
        reply r(xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, w, atoms_[atoms::net_supporting_wm_check],
                             XCB_ATOM_WINDOW, 0, 1),
            nullptr));
        if (!r || r->type != XCB_ATOM_WINDOW || xcb_get_property_value_length(r.value) < 4) {
            return 0;
        }
        return *static_cast<xcb_window_t *>(xcb_get_property_value(r.value));
    };
    const xcb_window_t named = check(screen_->root);
    return named != 0 && check(named) == named;
}

void x11_backend::create_window(const rectangle &area) {
    window_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen_->black_pixel, 0,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE |
                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                        XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root,
                      static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                      static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK, values);
}

void x11_backend::set_property(atoms::name property, xcb_atom_t type, std::uint8_t format,
                               std::size_t count, const void *data) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atoms_[property], type, format,
                        static_cast<std::uint32_t>(count), data);
}

void x11_backend::set_properties() {
    const auto name_length = static_cast<std::uint32_t>(std::strlen(program_name));
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, name_length, program_name);
    set_property(atoms::net_wm_name, atoms_[atoms::utf8_string], 8, name_length, program_name);
    // Instance and class, each ending in a NUL.
    static constexpr char wm_class[] = "palcycle\0palcycle";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
    const xcb_atom_t protocols[] = {atoms_[atoms::wm_delete_window], atoms_[atoms::net_wm_ping]};
    set_property(atoms::wm_protocols, XCB_ATOM_ATOM, 32, 2, protocols);
    const auto pid = static_cast<std::uint32_t>(getpid());
    set_property(atoms::net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) {
        set_property(atoms::wm_client_machine, XCB_ATOM_STRING, 8, std::strlen(host), host);
    }
    // WM_HINTS: take the focus like any window, shown normally.
    const std::uint32_t hints[9] = {1u | 2u, 1, 1, 0, 0, 0, 0, 0, 0};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_HINTS,
                        XCB_ATOM_WM_HINTS, 32, 9, hints);
    if (!windowed_) {
        // WM_NORMAL_HINTS: the position and size asked for are the user's, as a monitor's are.
        std::uint32_t size_hints[18] = {1u | 2u, static_cast<std::uint32_t>(monitor_.area.x),
                                        static_cast<std::uint32_t>(monitor_.area.y),
                                        static_cast<std::uint32_t>(monitor_.area.width),
                                        static_cast<std::uint32_t>(monitor_.area.height)};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, size_hints);
        const xcb_atom_t state[] = {atoms_[atoms::net_wm_state_fullscreen]};
        set_property(atoms::net_wm_state, XCB_ATOM_ATOM, 32, 1, state);
        const std::uint32_t bypass = 1;
        set_property(atoms::net_wm_bypass_compositor, XCB_ATOM_CARDINAL, 32, 1, &bypass);
    }
    set_icon();
}

void x11_backend::set_icon() {
    std::vector<std::uint32_t> data;
    for (const int size : icon_sizes) {
        data.push_back(static_cast<std::uint32_t>(size));
        data.push_back(static_cast<std::uint32_t>(size));
        for (const display::rgba &p : display::draw_icon(size)) {
            data.push_back(static_cast<std::uint32_t>(p.a) << 24 |
                           static_cast<std::uint32_t>(p.r) << 16 |
                           static_cast<std::uint32_t>(p.g) << 8 | p.b);
        }
    }
    set_property(atoms::net_wm_icon, XCB_ATOM_CARDINAL, 32, data.size(), data.data());
}

void x11_backend::hide_pointer() {
    // A cursor whose every pixel is masked out.
    const xcb_pixmap_t blank = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, 1, blank, window_, 1, 1);
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    const std::uint32_t zero = 0;
    xcb_create_gc(connection_, gc, blank, XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t all = {0, 0, 1, 1};
    xcb_poly_fill_rectangle(connection_, blank, gc, 1, &all);
    const xcb_cursor_t cursor = xcb_generate_id(connection_);
    xcb_create_cursor(connection_, cursor, blank, blank, 0, 0, 0, 0, 0, 0, 0, 0);
    xcb_change_window_attributes(connection_, window_, XCB_CW_CURSOR, &cursor);
    xcb_free_cursor(connection_, cursor);
    xcb_free_gc(connection_, gc);
    xcb_free_pixmap(connection_, blank);
}

void x11_backend::tell_window_manager(atoms::name type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    message.type = atoms_[type];
    for (std::size_t k = 0; k < data.size(); ++k) {
        message.data.data32[k] = data[k];
    }
    xcb_send_event(connection_, 0, screen_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
}

void x11_backend::ask_for_full_screen() {
    // Some window managers read the state only before the window is shown, some only when
    // asked once it is.
    constexpr std::uint32_t add = 1;
    constexpr std::uint32_t normal_application = 1;
    tell_window_manager(atoms::net_wm_state,
                        {add, atoms_[atoms::net_wm_state_fullscreen], 0, normal_application, 0});
    if (monitor_count_ > 1) {
        // Name the monitor to cover rather than leave the window manager to guess.
        const auto index = static_cast<std::uint32_t>(monitor_.index);
        tell_window_manager(atoms::net_wm_fullscreen_monitors,
                            {index, index, index, index, normal_application});
    }
}

void x11_backend::read_keyboard_map() {
    min_keycode_ = setup_->min_keycode;
    const int count = setup_->max_keycode - setup_->min_keycode + 1;
    reply map(xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(connection_, min_keycode_, static_cast<std::uint8_t>(count)),
        nullptr));
    if (!map) {
        return;
    }
    keysyms_per_keycode_ = map->keysyms_per_keycode;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map.value);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.value));
}

xcb_keysym_t x11_backend::keysym_of(xcb_keycode_t code, int column) const {
    if (code < min_keycode_ || column >= keysyms_per_keycode_) {
        return 0;
    }
    const std::size_t at = static_cast<std::size_t>(code - min_keycode_) *
                               static_cast<std::size_t>(keysyms_per_keycode_) +
                           static_cast<std::size_t>(column);
    return at < keysyms_.size() ? keysyms_[at] : 0;
}

void x11_backend::measure_refresh_period(const rectangle &area) {
    const double rate = refresh_rate_at(connection_, screen_->root, area.x + area.width / 2,
                                        area.y + area.height / 2);
    if (rate >= 1) {
        refresh_period_ =
            std::chrono::duration_cast<pacing::duration>(std::chrono::duration<double>(1.0 / rate));
    }
}

std::string x11_backend::open(const display::source_picture &picture, bool windowed) {
    if (screen_ == nullptr) {
        return "the X server offers no screen";
    }
    const auto format = screen_pixel_format(setup_, screen_);
    if (!format) {
        return "the X server's screen is not a true-colour display of 15, 16, 24 or 30 bits";
    }
    format_ = *format;
    picture_ = picture;
    windowed_ = windowed;
    window_manager_ = window_manager_running();
    // The monitor the user is looking at is the one with the pointer on it.
    reply pointer(xcb_query_pointer_reply(connection_,
                                          xcb_query_pointer(connection_, screen_->root), nullptr));
    const std::vector<monitor> monitors = list_monitors(connection_, screen_);
    monitor_count_ = monitors.size();
    monitor_ = monitor_at(monitors, pointer ? pointer->root_x : 0, pointer ? pointer->root_y : 0);
    const rectangle area =
        windowed ? rectangle{monitor_.area.x, monitor_.area.y, picture.width, picture.height}
                 : monitor_.area;
    area_width_ = area.width;
    area_height_ = area.height;
    create_window(area);
    set_properties();
    hide_pointer();
    const xcb_query_extension_reply_t *randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (randr != nullptr && randr->present != 0) {
        randr_event_base_ = randr->first_event;
        xcb_randr_select_input(connection_, screen_->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
    const xcb_query_extension_reply_t *saver =
        xcb_get_extension_data(connection_, &xcb_screensaver_id);
    if (saver != nullptr && saver->present != 0) {
        xcb_screensaver_suspend(connection_, 1);
    }
    xcb_map_window(connection_, window_);
    read_keyboard_map();
    measure_refresh_period(area);
    presenter_ = std::make_unique<presenter>(connection_, window_, format_);
    presenter_->fit_to(area_width_, area_height_, picture.width, picture.height);
    pacer_ = std::make_unique<pacing::frame_pacer>(*this, refresh_period_);
    flush();
    return "";
}

void x11_backend::report_frames() const {
    // Asked for by the tests: how the frames went, from the server's own reports.
    if (std::getenv("PALCYCLE_FRAME_REPORT") == nullptr || !presenter_) {
        return;
    }
    const presenter::frame_counts &counts = presenter_->counts();
    const auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(stderr,
                 "palcycle: frames: %llu palette loads at vblanks %llu to %llu, %llu presented at "
                 "vblanks %llu to %llu, %llu skipped, %llu drawings\n",
                 n(rotations_), n(first_rotation_msc_), n(last_rotation_msc_), n(counts.presented),
                 n(counts.first_msc), n(counts.last_msc), n(counts.skipped), n(drawings_shown_));
}

void x11_backend::close() {
    if (connection_ == nullptr) {
        return;
    }
    report_frames();
    pacer_.reset();
    presenter_.reset();
    // The server takes down the window, its pixmaps and the screen-saver suspension with the
    // connection; nothing here waits on a server that may have stopped answering.
    xcb_disconnect(connection_);
    connection_ = nullptr;
}

void x11_backend::set_palette(const RGB *palette) {
    table_ = display::make_pixel_table(palette, format_.layout);
    changed_ = true;
}

void x11_backend::flush() {
    if (xcb_flush(connection_) <= 0 || xcb_connection_has_error(connection_) != 0) {
        exit_connection_lost();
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
    if (connection_ == nullptr) {
        return false;
    }
    wait_cut_short_ = false;
    const bool frame = pacer_->wait_for_frame();
    if (!presenter_->has_present()) {
        show_if_changed();
        flush();
    } else if (frame && pacer_->locked_to_display()) {
        if (rotations_++ == 0) {
            first_rotation_msc_ = last_vblank_msc_;
        }
        last_rotation_msc_ = last_vblank_msc_;
    }
    return frame;
}

void x11_backend::handle_input() {
    if (connection_ == nullptr) {
        return;
    }
    handle_events();
    // Drawing needs no palette load to be seen: it goes at the next vertical blank, unless a
    // frame is already on its way, which will carry it.
    if (drawn_ && !awaited_ && show_if_changed()) {
        ++drawings_shown_;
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
                         {xcb_get_file_descriptor(connection_), POLLIN, 0}};
        poll(fds, 2, milliseconds_until(deadline, start));
        if ((fds[0].revents & POLLIN) != 0) {
            return {outcome::interrupted};
        }
    }
}

void x11_backend::handle_events() {
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
        handle_event(event);
        std::free(event);
    }
    if (xcb_connection_has_error(connection_) != 0) {
        exit_connection_lost();
    }
    xcb_special_event *present = presenter_ ? presenter_->present_events() : nullptr;
    while (xcb_generic_event_t *event =
               present != nullptr ? xcb_poll_for_special_event(connection_, present) : nullptr) {
        const auto completed = presenter_->take_present_event(event);
        std::free(event);
        if (completed && awaited_ && completed->serial == *awaited_) {
            awaited_.reset();
            last_vblank_msc_ = completed->msc;
            vblank_arrived_ = completed->msc;
        }
    }
}

void x11_backend::handle_event(const xcb_generic_event_t *event) {
    // Events another client made up and sent are not the user's.
    const bool sent = (event->response_type & 0x80) != 0;
    const std::uint8_t type = event->response_type & 0x7f;
    switch (type) {
        case 0: {
            const auto &error = *reinterpret_cast<const xcb_generic_error_t *>(event);
            if (error.resource_id == window_ &&
                (error.error_code == XCB_WINDOW || error.error_code == XCB_DRAWABLE)) {
                exit_window_destroyed(connection_);
            }
            exit_protocol_error(error);
        }
        case XCB_KEY_PRESS:
            if (!sent) {
                handle_key(*reinterpret_cast<const xcb_key_press_event_t *>(event));
            }
            return;
        case XCB_EXPOSE:
            changed_ = true;
            return;
        case XCB_CONFIGURE_NOTIFY: {
            const auto &configure = *reinterpret_cast<const xcb_configure_notify_event_t *>(event);
            if (configure.window == window_) {
                handle_resize(configure.width, configure.height);
            }
            return;
        }
        case XCB_MAP_NOTIFY:
            if (!mapped_) {
                mapped_ = true;
                first_shown();
            }
            return;
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<const xcb_destroy_notify_event_t *>(event)->window == window_) {
                exit_window_destroyed(connection_);
            }
            return;
        case XCB_CLIENT_MESSAGE: {
            const auto &message = *reinterpret_cast<const xcb_client_message_event_t *>(event);
            if (message.type != atoms_[atoms::wm_protocols]) {
                return;
            }
            if (message.data.data32[0] == atoms_[atoms::wm_delete_window]) {
                wait_cut_short_ = true;
                display::close_requested();
            } else if (message.data.data32[0] == atoms_[atoms::net_wm_ping]) {
                // The window manager asks whether the program still answers: it does.
                xcb_client_message_event_t pong = message;
                pong.window = screen_->root;
                xcb_send_event(
                    connection_, 0, screen_->root,
                    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                    reinterpret_cast<const char *>(&pong));
            }
            return;
        }
        case XCB_MAPPING_NOTIFY:
            if (reinterpret_cast<const xcb_mapping_notify_event_t *>(event)->request ==
                XCB_MAPPING_KEYBOARD) {
                read_keyboard_map();
            }
            return;
        default:
            if (randr_event_base_ != 0 &&
                type == randr_event_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
                follow_monitor_change();
            }
            return;
    }
}

void x11_backend::first_shown() {
    if (window_manager_) {
        if (!windowed_) {
            ask_for_full_screen();
        }
        constexpr std::uint32_t from_application = 1;
        tell_window_manager(atoms::net_active_window,
                            {from_application, XCB_CURRENT_TIME, 0, 0, 0});
    }
    // A window manager hands out the focus; where none does (there is none, or it gives the
    // focus to nobody, as a headless compositor may), the program takes it. It never takes it
    // from another window.
    reply focus(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    if (focus && focus->focus != XCB_INPUT_FOCUS_NONE &&
        focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT) {
        return;
    }
    const xcb_void_cookie_t given = xcb_set_input_focus_checked(
        connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    xcb_discard_reply(connection_, given.sequence);
}

void x11_backend::handle_key(const xcb_key_press_event_t &press) {
    const xcb_keysym_t shifted = keysym_of(press.detail, 1);
    const bool use_shifted = (press.state & shift_mask) != 0 && shifted != 0;
    const display::held_modifiers held{(press.state & ctrl_mask) != 0,
                                       (press.state & alt_mask) != 0};
    if (display::key_press(keysym_of(press.detail, 0), held, use_shifted ? shifted : 0) != 0) {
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
    const std::vector<monitor> monitors = list_monitors(connection_, screen_);
    monitor_ = monitor_at(monitors, monitor_.area.x + monitor_.area.width / 2,
                          monitor_.area.y + monitor_.area.height / 2);
    const std::uint32_t geometry[] = {static_cast<std::uint32_t>(monitor_.area.x),
                                      static_cast<std::uint32_t>(monitor_.area.y),
                                      static_cast<std::uint32_t>(monitor_.area.width),
                                      static_cast<std::uint32_t>(monitor_.area.height)};
    xcb_configure_window(connection_, window_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         geometry);
}

}  // namespace

std::unique_ptr<display::backend> make_backend(xcb_connection_t *connection) {
    return std::make_unique<x11_backend>(connection);
}

}  // namespace x11

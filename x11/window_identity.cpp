/*
 * Speaks the window manager conventions of X11 for one window: it writes properties on the window,
 * sends messages to the root window, and sorts what comes back. Construction learns the atoms, and
 * the other methods look them up by index. describe sets the starting state before the window is
 * shown; the ask_ methods request changes after that. Nothing here flushes, so a request that
 * waits for no reply may sit in xcb's buffer until the caller flushes or something waits for a
 * reply.
 */
#include "x11/window_identity.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "display/icon.h"
#include "x11/connection.h"
#include "x11/xcb_owned.h"

namespace x11 {

namespace {

constexpr const char *program_name = "palcycle";
// All sizes go into one property. A side of 256 would add 65,538 words by itself, more than the
// 65,535 a request can hold without the server's big-request extension.
constexpr int icon_sizes[] = {48, 64, 128};

// A server-side object needed only while it is in scope: freed when it goes.
template <xcb_void_cookie_t (*free_object)(xcb_connection_t *, std::uint32_t)>
class momentary {
  public:
    // This reserves an id and creates nothing on the server. The owner must send the create
    // request before the scope ends, or the destructor frees an object that does not exist.
    explicit momentary(xcb_connection_t *c) : connection_(c), id_(new_id(c)) {}
    ~momentary() { free_object(connection_, id_); }
    // A copy would free the same id twice.
    momentary(const momentary &) = delete;
    momentary &operator=(const momentary &) = delete;
    [[nodiscard]] std::uint32_t id() const { return id_; }

  private:
    xcb_connection_t *connection_;
    std::uint32_t id_;
};

}  // namespace

// The strings must stand in the order of the enum: net_wm_ping is 3, so its name is names[3] and
// its atom lands in values_[3]. An enumerator added without its string would shift the later ones
// or leave a null pointer for strlen.
atoms::atoms(xcb_connection_t *c) {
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
    // Every question asked before the first answer is waited for: one round trip for all.
    std::array<xcb_intern_atom_cookie_t, count> cookies{};
    for (std::size_t k = 0; k < count; ++k) {
        // The 0 has the server create a name it does not know yet, so an unfamiliar name still
        // gets an atom.
        cookies[k] =
            xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[k])), names[k]);
    }
    for (std::size_t k = 0; k < count; ++k) {
        xcb_generic_error_t *refused = nullptr;
        const auto r = await(c, xcb_intern_atom_reply, cookies[k], &refused);
        // Without its atom every property named by it would be refused later, less clearly.
        if (refused != nullptr) {
            exit_protocol_error(*own(refused));
        }
        values_[k] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
}

// The screen pointer is stored without being read, but window_manager_running and everything sent
// to the root window read through it.
window_identity::window_identity(xcb_connection_t *c, const xcb_screen_t *screen)
    : connection_(c), screen_(screen), atoms_(c) {}

// The id on the root window is not proof enough, because that property can outlive the manager
// that set it. The window it names must hold its own id too: if the root says 0x400001, window
// 0x400001 must say the same.
bool window_identity::window_manager_running() const {
    // EWMH: a window manager names a window of its own on the root, which names itself.
    const auto check = [this](xcb_window_t w) -> xcb_window_t {
        const auto r =
            await(connection_, xcb_get_property_reply,
                  xcb_get_property(connection_, 0, w, atoms_[atoms::net_supporting_wm_check],
                                   XCB_ATOM_WINDOW, 0, 1));
        // A property that is not set still gets a reply, with no type and no bytes, so both are
        // checked before four bytes are read as a window id.
        if (!r || r->type != XCB_ATOM_WINDOW || xcb_get_property_value_length(r.get()) < 4) {
            return 0;
        }
        return *static_cast<xcb_window_t *>(xcb_get_property_value(r.get()));
    };
    const xcb_window_t named = check(screen_->root);
    // Zero is ruled out first, so that the second question is never asked about window 0.
    return named != 0 && check(named) == named;
}

// `count` is in items of `format` bits, not bytes: characters for 8, four-byte values for 32.
// Replacing means a second call leaves one value, not two.
void window_identity::set_property(xcb_window_t window, atoms::name property, xcb_atom_t type,
                                   std::uint8_t format, std::size_t count, const void *data) const {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atoms_[property], type, format,
                        static_cast<std::uint32_t>(count), data);
}

void window_identity::describe(xcb_window_t window,
                               const std::optional<rectangle> &full_screen_area) const {
    const auto name_length = static_cast<std::uint32_t>(std::strlen(program_name));
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, name_length, program_name);
    // The name is plain ASCII, so the same bytes are valid both as STRING above and as UTF-8 here.
    set_property(window, atoms::net_wm_name, atoms_[atoms::utf8_string], 8, name_length,
                 program_name);
    // Instance and class, each ending in a NUL.
    static constexpr char wm_class[] = "palcycle\0palcycle";
    // sizeof counts both NULs, 8 + 1 + 8 + 1 = 18 bytes, where strlen would stop after the first
    // 8.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
    const xcb_atom_t protocols[] = {atoms_[atoms::wm_delete_window], atoms_[atoms::net_wm_ping]};
    set_property(window, atoms::wm_protocols, XCB_ATOM_ATOM, 32, 2, protocols);
    const auto pid = static_cast<std::uint32_t>(getpid());
    set_property(window, atoms::net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    char host[256] = {};
    // The last byte is held back and stays zero, so strlen finds an end even if a long name was
    // cut without one. On failure the property is left unset.
    if (gethostname(host, sizeof host - 1) == 0) {
        set_property(window, atoms::wm_client_machine, XCB_ATOM_STRING, 8, std::strlen(host), host);
    }
    // WM_HINTS: take the focus like any window, shown normally.
    const std::uint32_t hints[9] = {1u | 2u, 1, 1, 0, 0, 0, 0, 0, 0};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS,
                        XCB_ATOM_WM_HINTS, 32, 9, hints);
    if (full_screen_area) {
        // WM_NORMAL_HINTS: the position and size asked for are the user's, as a monitor's are.
        const rectangle &area = *full_screen_area;
        // A monitor left of the origin has a negative x, which keeps its bit pattern: -1920 is
        // sent as 0xFFFFF880 and read back as signed.
        std::uint32_t size_hints[18] = {
            1u | 2u, static_cast<std::uint32_t>(area.x), static_cast<std::uint32_t>(area.y),
            static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, size_hints);
        const xcb_atom_t state[] = {atoms_[atoms::net_wm_state_fullscreen]};
        set_property(window, atoms::net_wm_state, XCB_ATOM_ATOM, 32, 1, state);
        const std::uint32_t bypass = 1;
        set_property(window, atoms::net_wm_bypass_compositor, XCB_ATOM_CARDINAL, 32, 1, &bypass);
    }
    set_icon(window);
}

// Each picture is its width, its height, then its pixels, with the next following directly.
// draw_icon must therefore give exactly size × size pixels, or a reader would take pixels for the
// next header.
void window_identity::set_icon(xcb_window_t window) const {
    std::vector<std::uint32_t> data;
    for (const int size : icon_sizes) {
        data.push_back(static_cast<std::uint32_t>(size));
        data.push_back(static_cast<std::uint32_t>(size));
        for (const display::rgba &p : display::draw_icon(size)) {
            // Each pixel is one word, alpha highest: a 255, r 16, g 32, b 48 gives 0xFF102030.
            // Alpha is made unsigned first because 255 << 24 does not fit an int.
            data.push_back(static_cast<std::uint32_t>(p.a) << 24 |
                           static_cast<std::uint32_t>(p.r) << 16 |
                           static_cast<std::uint32_t>(p.g) << 8 | p.b);
        }
    }
    set_property(window, atoms::net_wm_icon, XCB_ATOM_CARDINAL, 32, data.size(), data.data());
}

// The event goes to the root window, where a window manager listens with these masks; the
// message's own window field says which window it concerns.
void window_identity::send_to_window_manager(const xcb_client_message_event_t &message) const {
    xcb_send_event(connection_, 0, screen_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
}

void window_identity::tell_window_manager(xcb_window_t window, atoms::name type,
                                          std::array<std::uint32_t, 5> data) const {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atoms_[type];
    for (std::size_t k = 0; k < data.size(); ++k) {
        message.data.data32[k] = data[k];
    }
    send_to_window_manager(message);
}

void window_identity::ask_for_full_screen(xcb_window_t window, const monitor &on,
                                          std::size_t monitor_count) const {
    // Some window managers read the state only before the window is shown, some only when
    // asked once it is.
    constexpr std::uint32_t add = 1;
    constexpr std::uint32_t normal_application = 1;
    tell_window_manager(window, atoms::net_wm_state,
                        {add, atoms_[atoms::net_wm_state_fullscreen], 0, normal_application, 0});
    if (monitor_count > 1) {
        // Name the monitor to cover rather than leave the window manager to guess.
        const auto index = static_cast<std::uint32_t>(on.index);
        // The four indexes are the monitors for the top, bottom, left and right edges; giving the
        // same one for all keeps the window on a single monitor.
        tell_window_manager(window, atoms::net_wm_fullscreen_monitors,
                            {index, index, index, index, normal_application});
    }
}

void window_identity::ask_to_be_active(xcb_window_t window, xcb_timestamp_t server_time) const {
    constexpr std::uint32_t from_application = 1;
    tell_window_manager(window, atoms::net_active_window, {from_application, server_time, 0, 0, 0});
}

void window_identity::take_unclaimed_focus(xcb_window_t window) const {
    const auto focus =
        await(connection_, xcb_get_input_focus_reply, xcb_get_input_focus(connection_));
    if (focus && focus->focus != XCB_INPUT_FOCUS_NONE &&
        focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT) {
        return;
    }
    // If the window holding the focus goes away, the focus falls back to the pointer's root rather
    // than to nothing.
    const xcb_void_cookie_t given = xcb_set_input_focus_checked(
        connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    // The server refuses the focus to a window that is not viewable yet. The checked request with
    // its reply discarded drops that error without waiting, and keeps it out of the event queue.
    xcb_discard_reply(connection_, given.sequence);
}

window_manager_request window_identity::request_in(
    const xcb_client_message_event_t &message) const {
    // The type is tested first, since the first data word names a protocol only in a WM_PROTOCOLS
    // message.
    if (message.type != atoms_[atoms::wm_protocols]) {
        return window_manager_request::none;
    }
    if (message.data.data32[0] == atoms_[atoms::wm_delete_window]) {
        return window_manager_request::close;
    }
    if (message.data.data32[0] == atoms_[atoms::net_wm_ping]) {
        return window_manager_request::ping;
    }
    return window_manager_request::none;
}

// Expects a message that request_in called a ping. The data goes back untouched, so that the
// manager can match the answer to its question; the window field alone changes.
void window_identity::answer_ping(const xcb_client_message_event_t &ping) const {
    xcb_client_message_event_t pong = ping;
    pong.window = screen_->root;
    send_to_window_manager(pong);
}

void hide_pointer(xcb_connection_t *c, xcb_window_t window) {
    const momentary<xcb_free_pixmap> blank(c);
    xcb_create_pixmap(c, 1, blank.id(), window, 1, 1);
    const momentary<xcb_free_gc> gc(c);
    const std::uint32_t zero = 0;
    xcb_create_gc(c, gc.id(), blank.id(), XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t all = {0, 0, 1, 1};
    // A new pixmap's contents are undefined, so its one pixel is cleared. The pixmap then serves
    // as both picture and mask, and a mask of 0 draws nothing.
    xcb_poly_fill_rectangle(c, blank.id(), gc.id(), 1, &all);
    const momentary<xcb_free_cursor> cursor(c);
    xcb_create_cursor(c, cursor.id(), blank.id(), blank.id(), 0, 0, 0, 0, 0, 0, 0, 0);
    const std::uint32_t cursor_id = cursor.id();
    // This must be sent before the scope ends and the cursor's id is freed; the server keeps the
    // cursor itself for as long as the window uses it.
    xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &cursor_id);
}

}  // namespace x11

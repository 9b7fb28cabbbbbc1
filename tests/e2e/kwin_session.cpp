#include "kwin_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "polling.h"
#include "wayland_harness.h"

namespace wl_e2e {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::account;
using e2e::launch_plan;
using e2e::process;
using e2e::stream;
using screen_colours::screenshot;

constexpr const char *kwin_binary = "/usr/bin/kwin_wayland";
constexpr std::uint64_t call_limit_us = 5'000'000;

// Root runs everything as nobody, as the rest of the harness does; anyone else as themselves.
std::optional<account> desktop_user() {
    return getuid() == 0 ? e2e::account_named("nobody") : std::nullopt;
}

std::string text_of(const std::string &path, std::streamoff from = 0) {
    std::ifstream file(path);
    file.seekg(from);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string tail_of(const std::string &path) {
    const std::string all = text_of(path);
    return all.size() > 1500 ? all.substr(all.size() - 1500) : all;
}

// A file the desktop's user may read and, kwin being kwin, rewrite.
void write_for_desktop(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    if (const std::optional<account> as = desktop_user()) {
        [[maybe_unused]] const int handed = chown(path.c_str(), as->uid, as->gid);
    }
}

// kwin's configuration, in $HOME/.config. With an output scale above 1, kwin shows Xwayland's
// windows at the logical size and scales them up with filtering unless Xwayland itself is
// told the scale, when X sees the device pixels, as a user who sets it in System Settings has.
// Animations off: a window fading in would be a blend of the picture with the desktop.
void write_configuration(const std::string &home, double scale) {
    const std::string dir = home + "/.config";
    fs::create_directories(dir);
    if (const std::optional<account> as = desktop_user()) {
        [[maybe_unused]] const int handed = chown(dir.c_str(), as->uid, as->gid);
    }
    std::ostringstream kwinrc;
    if (scale != 1) {
        kwinrc << "[Xwayland]\nScale=" << scale << "\n";
    }
    write_for_desktop(dir + "/kwinrc", kwinrc.str());
    write_for_desktop(dir + "/kdeglobals", "[KDE]\nAnimationDurationFactor=0\n");
}

// The program kwin starts once its Wayland and Xwayland servers are both up: the first moment
// both can be used, and the only word of the X display kwin chose for Xwayland.
std::string write_ready_program(const std::string &runtime_dir) {
    const std::string path = runtime_dir + "/kwin-ready";
    write_for_desktop(path,
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"$DISPLAY\" > \"$XDG_RUNTIME_DIR/x-display.part\" &&\n"
                      "  mv \"$XDG_RUNTIME_DIR/x-display.part\" \"$XDG_RUNTIME_DIR/x-display\"\n",
                      0755);
    return path;
}

// One call on the bus; the reply, or nullptr with the bus's reason in `why`.
sd_bus_message *call(sd_bus *bus, sd_bus_message *message, std::string *why) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is C99 and not C++
    sd_bus_message *reply = nullptr;
    const int r = sd_bus_call(bus, message, call_limit_us, &error, &reply);
    if (r < 0 && why != nullptr) {
        *why = std::string(error.name != nullptr ? error.name : "") + ": " +
               (error.message != nullptr ? error.message : std::strerror(-r));
    }
    sd_bus_error_free(&error);
    return r < 0 ? nullptr : reply;
}

struct message_unref {
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
using message = std::unique_ptr<sd_bus_message, message_unref>;

// What ScreenShot2 says of the pixels it writes.
struct picture_layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t format = 0;  // a QImage format
};

bool read_layout(sd_bus_message *reply, picture_layout &layout) {
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) {
        return false;
    }
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char *key = nullptr;
        const char *type = nullptr;
        sd_bus_message_read(reply, "s", &key);
        sd_bus_message_peek_type(reply, nullptr, &type);
        std::uint32_t *field = nullptr;
        const std::string name = key;
        if (std::string(type) == "u") {
            field = name == "width"    ? &layout.width
                    : name == "height" ? &layout.height
                    : name == "stride" ? &layout.stride
                    : name == "format" ? &layout.format
                                       : nullptr;
        }
        if (field != nullptr) {
            sd_bus_message_read(reply, "v", "u", field);
        } else {
            sd_bus_message_skip(reply, "v");
        }
        sd_bus_message_exit_container(reply);
    }
    return sd_bus_message_exit_container(reply) >= 0;
}

std::string read_all(int fd) {
    std::string bytes;
    char buffer[1 << 16];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// QImage's 32-bit formats (RGB32 4, ARGB32 5, premultiplied 6) hold each pixel as a native
// 0xAARRGGBB: blue first in memory on this machine. The screen is opaque, so all three read the
// same.
std::optional<screenshot> decode_qimage(const picture_layout &layout, const std::string &bytes,
                                        std::string *why) {
    if (layout.format < 4 || layout.format > 6) {
        *why = "ScreenShot2 gave pixels in QImage format " + std::to_string(layout.format);
        return std::nullopt;
    }
    if (layout.stride < layout.width * 4 ||
        bytes.size() < std::size_t{layout.stride} * layout.height) {
        *why = "ScreenShot2 gave " + std::to_string(bytes.size()) + " bytes for " +
               std::to_string(layout.width) + "x" + std::to_string(layout.height);
        return std::nullopt;
    }
    screenshot shot;
    shot.width = static_cast<int>(layout.width);
    shot.height = static_cast<int>(layout.height);
    shot.pixels.reserve(std::size_t{layout.width} * layout.height);
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        const auto *row =
            reinterpret_cast<const std::uint8_t *>(bytes.data()) + std::size_t{y} * layout.stride;
        for (std::uint32_t x = 0; x < layout.width; ++x) {
            const std::uint8_t *p = row + std::size_t{x} * 4;
            shot.pixels.push_back({p[2], p[1], p[0]});
        }
    }
    return shot;
}

bool let_root_into(const std::string &x_display) {
    launch_plan plan;
    plan.argv = {"/usr/bin/xhost", "+si:localuser:root"};
    plan.env = {{"DISPLAY", x_display}, {"PATH", "/usr/bin:/bin"}};
    plan.as = desktop_user();
    process xhost(plan);
    const e2e::exit_status status = xhost.wait(5s);
    return status.exited && status.code == 0;
}

}  // namespace

std::vector<key_event> tap(int code) { return {{code, true}, {code, false}}; }

std::string why_kwin_unavailable() {
    for (const char *program :
         {kwin_binary, "/usr/bin/Xwayland", "/usr/bin/dbus-daemon", "/usr/bin/xhost"}) {
        if (access(program, X_OK) != 0) {
            return std::string(program) + " is not installed";
        }
    }
    return "";
}

void compositor::start_kwin(const compositor_options &options) {
    // The package's kwin_wayland carries a file capability (cap_sys_resource) that a container's
    // bounding set may lack, and then no one may run it, root included ("Operation not
    // permitted"); a copy has no capability and kwin needs none to run on its virtual backend.
    const std::string kwin = install(kwin_binary);
    const kwin_session::helpers programs = {install(PALCYCLE_KWIN_KEYS),
                                            install(PALCYCLE_IDLE_WATCH)};
    write_configuration(runtime_dir_, options.scale);
    const std::string ready = write_ready_program(runtime_dir_);
    auto bus = std::make_unique<e2e::session_bus>(desktop_user(), runtime_dir_);
    if (!bus->problem().empty()) {
        problem_ = bus->problem();
        return;
    }
    std::ostringstream scale;
    scale << options.scale;
    const std::string log = runtime_dir_ + "/compositor.log";
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    launch_plan plan;
    // --width and --height are the output's logical size; its mode is that times the scale.
    plan.argv = {kwin,         "--virtual",
                 "--width",    std::to_string(options.width),
                 "--height",   std::to_string(options.height),
                 "--scale",    scale.str(),
                 "--xwayland", "--no-lockscreen",
                 "--socket",   "wayland-0",
                 ready};
    plan.env = {{"XDG_RUNTIME_DIR", runtime_dir_},
                {"HOME", runtime_dir_},
                {"PATH", "/usr/bin:/bin"},
                {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                // Fake input for keys, and screenshots, for any client, without asking a user.
                {"KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1"},
                {"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1"}};
    plan.as = desktop_user();
    plan.out = stream::into(log_fd);
    plan.err = stream::into(log_fd);
    server_ = std::make_unique<process>(plan);
    ::close(log_fd);
    if (!wait_for_socket()) {
        return;
    }
    const std::string x_display_file = runtime_dir_ + "/x-display";
    const bool ready_in_time =
        e2e::poll_until(15s, [&] { return fs::exists(x_display_file) || !server_->running(); });
    std::string x_display = text_of(x_display_file);
    if (!ready_in_time || x_display.empty()) {
        problem_ = "kwin did not start its Xwayland in time; its log: " + tail_of(log);
        return;
    }
    x_display.erase(x_display.find_last_not_of('\n') + 1);
    // kwin lets its own user alone into Xwayland; the tests, as root, look at the program's X
    // window as a window manager would.
    if (getuid() == 0 && !let_root_into(x_display)) {
        problem_ = "xhost did not let root into kwin's Xwayland at " + x_display;
        return;
    }
    kwin_ =
        std::make_unique<kwin_session>(runtime_dir_, socket_, programs, std::move(bus), x_display);
    // Each run of the keys program is a new client of kwin's fake-input protocol, with a device
    // of its own. kwin 5.27's seat has offered a keyboard from its start, but a seat may gain
    // its keyboard only with the first injected key (mutter's does), and a key sent before the
    // program has bound that new keyboard is lost: the protocol allows no other order. So a
    // Shift, which the program ignores, goes in before the program starts, and the program
    // meets the seat as a user's desktop has it, keyboard and all.
    if (!kwin_->keys(tap(evdev::left_shift))) {
        problem_ =
            "kwin did not take a key through its fake-input protocol; its log: " + tail_of(log);
    }
}

kwin_session::kwin_session(std::string runtime_dir, std::string socket, helpers programs,
                           std::unique_ptr<e2e::session_bus> bus, std::string x_display)
    : runtime_dir_(std::move(runtime_dir)),
      socket_(std::move(socket)),
      programs_(std::move(programs)),
      bus_(std::move(bus)),
      connection_(bus_->connect()),
      x_display_(std::move(x_display)) {}

kwin_session::~kwin_session() = default;

bool kwin_session::keys(const std::vector<key_event> &events) const {
    launch_plan plan;
    plan.argv = {programs_.keys};
    for (const key_event &event : events) {
        plan.argv.push_back(std::to_string(event.code) + (event.pressed ? ":1" : ":0"));
    }
    plan.env = {
        {"XDG_RUNTIME_DIR", runtime_dir_}, {"WAYLAND_DISPLAY", socket_}, {"PATH", "/usr/bin:/bin"}};
    plan.as = desktop_user();
    process typist(plan);
    const e2e::exit_status status = typist.wait(5s);
    return status.exited && status.signal == 0 && status.code == 0;
}

std::unique_ptr<process> kwin_session::watch_idle(std::chrono::milliseconds timeout) const {
    launch_plan plan;
    plan.argv = {programs_.idle_watch, std::to_string(timeout.count())};
    plan.env = {
        {"XDG_RUNTIME_DIR", runtime_dir_}, {"WAYLAND_DISPLAY", socket_}, {"PATH", "/usr/bin:/bin"}};
    plan.as = desktop_user();
    plan.out = stream::capture();
    return std::make_unique<process>(plan);
}

std::optional<screenshot> kwin_session::capture(const std::string &output, std::string *why) const {
    std::string reason;
    std::string *said = why != nullptr ? why : &reason;
    if (!connection_) {
        *said = "no connection to the session bus";
        return std::nullopt;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        *said = std::string("pipe2: ") + std::strerror(errno);
        return std::nullopt;
    }
    e2e::descriptor read_end(ends[0]);
    e2e::descriptor write_end(ends[1]);
    sd_bus_message *raw = nullptr;
    sd_bus_message_new_method_call(connection_.get(), &raw, "org.kde.KWin",
                                   "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
                                   "CaptureScreen");
    message request(raw);
    // In device pixels: without native-resolution, kwin scales an output above scale 1 down to
    // its logical size.
    sd_bus_message_append(request.get(), "s", output.c_str());
    sd_bus_message_append(request.get(), "a{sv}", 2, "include-cursor", "b", 0, "native-resolution",
                          "b", 1);
    sd_bus_message_append(request.get(), "h", write_end.get());
    const message reply(call(connection_.get(), request.get(), said));
    // The request holds a copy of the write end: the pipe ends only once both are closed.
    request.reset();
    write_end.reset();
    picture_layout layout;
    if (!reply) {
        return std::nullopt;
    }
    if (!read_layout(reply.get(), layout)) {
        *said = "ScreenShot2's reply did not describe its picture";
        return std::nullopt;
    }
    return decode_qimage(layout, read_all(read_end.get()), said);
}

std::optional<std::vector<std::string>> kwin_session::script(const std::string &source,
                                                             std::string *why) const {
    std::string reason;
    std::string *said = why != nullptr ? why : &reason;
    const int n = ++scripts_run_;
    const std::string name = "palcycle-tests-" + std::to_string(n);
    const std::string end_line = "js: " + name + " done";
    const std::string path = runtime_dir_ + "/" + name + ".js";
    write_for_desktop(path, source + "\nprint(\"" + name + " done\");\n");
    const std::string log = runtime_dir_ + "/compositor.log";
    const auto log_from = static_cast<std::streamoff>(text_of(log).size());

    sd_bus_message *raw = nullptr;
    sd_bus_message_new_method_call(connection_.get(), &raw, "org.kde.KWin", "/Scripting",
                                   "org.kde.kwin.Scripting", "loadScript");
    message load(raw);
    sd_bus_message_append(load.get(), "ss", path.c_str(), name.c_str());
    if (!message(call(connection_.get(), load.get(), said))) {
        return std::nullopt;
    }
    sd_bus_message_new_method_call(connection_.get(), &raw, "org.kde.KWin", "/Scripting",
                                   "org.kde.kwin.Scripting", "start");
    message start(raw);
    if (!message(call(connection_.get(), start.get(), said))) {
        return std::nullopt;
    }
    // kwin runs the script in its own time and says what it prints in its log, "js: " first.
    std::vector<std::string> printed;
    const bool done = e2e::poll_until(5s, [&] {
        printed.clear();
        std::istringstream lines(text_of(log, log_from));
        for (std::string line; std::getline(lines, line);) {
            if (line == end_line) {
                return true;
            }
            if (line.rfind("js: ", 0) == 0) {
                printed.push_back(line.substr(4));
            }
        }
        return false;
    });
    sd_bus_message_new_method_call(connection_.get(), &raw, "org.kde.KWin", "/Scripting",
                                   "org.kde.kwin.Scripting", "unloadScript");
    message unload(raw);
    sd_bus_message_append(unload.get(), "s", name.c_str());
    const message unloaded(call(connection_.get(), unload.get(), nullptr));
    if (!done) {
        *said = "the script did not finish within 5 s";
        return std::nullopt;
    }
    return printed;
}

}  // namespace wl_e2e

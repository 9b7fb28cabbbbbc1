#include "mutter_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "wayland_harness.h"

namespace wl_e2e {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char *remote_desktop_name = "org.gnome.Mutter.RemoteDesktop";
constexpr const char *remote_desktop_session = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char *screen_cast_name = "org.gnome.Mutter.ScreenCast";
// The one virtual monitor's connector, as mutter names it.
constexpr const char *monitor = "Meta-0";
constexpr auto start_limit = 15s;

bool installed(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

std::string file_text(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// An sd-bus error and its reply, freed when this goes.
struct bus_call {
    sd_bus_error error{};  // as SD_BUS_ERROR_NULL, a C compound literal that Clang refuses in C++
    sd_bus_message *reply = nullptr;
    bus_call() = default;
    ~bus_call() {
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    bus_call(const bus_call &) = delete;
    bus_call &operator=(const bus_call &) = delete;
    [[nodiscard]] std::string why(int r) const {
        return error.message != nullptr ? error.message : std::strerror(-r);
    }
};

std::string read_path(sd_bus_message *reply) {
    const char *path = nullptr;
    return sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr ? path : "";
}

int on_stream_added(sd_bus_message *message, void *node, sd_bus_error * /*error*/) {
    sd_bus_message_read(message, "u", static_cast<std::uint32_t *>(node));
    return 0;
}

}  // namespace

std::string why_mutter_unavailable() {
    for (const char *program :
         {"/usr/bin/mutter", "/usr/bin/Xwayland", "/usr/bin/dbus-daemon", "/usr/bin/pipewire",
          "/usr/bin/wireplumber", "/usr/bin/gst-launch-1.0"}) {
        if (!installed(program)) {
            return std::string(program) + " is not installed";
        }
    }
    for (const char *plugin : {"libgstpipewire.so", "libgstvideoconvertscale.so"}) {
        if (!fs::exists(std::string("/usr/lib/x86_64-linux-gnu/gstreamer-1.0/") + plugin)) {
            return std::string("GStreamer's ") + plugin + " is not installed";
        }
    }
    return "";
}

mutter_session::mutter_session(const std::string &runtime_dir,
                               const std::optional<e2e::account> &as, int width, int height)
    : runtime_dir_(runtime_dir), width_(width), height_(height), as_(as) {
    start(as);
}

// The sessions are stopped, then mutter is asked to end, so that it takes its Xwayland with it,
// before what it runs on. mutter 43 told to end while it is still closing the sessions of a
// client that has gone (the connection closed just before) now and then runs on at full speed
// and never ends: in 5 of 18 cases, against none of 18 with the sessions stopped first. Should
// it hang all the same, it is killed, leaves the files of its X displays behind, and its
// Xwayland ends with the Wayland connection.
mutter_session::~mutter_session() {
    if (connection_ && !remote_desktop_.empty()) {
        bus_call call;
        sd_bus_call_method(connection_.get(), remote_desktop_name, remote_desktop_.c_str(),
                           remote_desktop_session, "Stop", &call.error, nullptr, "");
    }
    connection_.reset();
    if (mutter_) {
        const pid_t mutter = mutter_->pid();
        mutter_->stop(1s);
        remove_x_files_left_by(mutter);
    }
    for (std::unique_ptr<e2e::process> *p : {&wireplumber_, &pipewire_}) {
        if (*p) {
            (*p)->stop(1s);
        }
    }
    bus_.reset();
}

void mutter_session::kill_now() {
    if (mutter_) {
        const pid_t mutter = mutter_->pid();
        mutter_->kill_now();
        remove_x_files_left_by(mutter);
    }
}

// mutter takes the display it names and another for its own services (not always the next),
// each with a lock file that holds its PID, and removes them as it ends; only files that hold
// this mutter's PID are removed.
void mutter_session::remove_x_files_left_by(pid_t mutter) {
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator("/tmp", ignored)) {
        const std::string name = entry.path().filename();
        int n = -1;
        char rest = 0;
        if (std::sscanf(name.c_str(), ".X%d-lock%c", &n, &rest) != 1) {
            continue;
        }
        std::ifstream file(entry.path());
        long holder = 0;
        if (file >> holder && holder == mutter) {
            fs::remove(entry.path(), ignored);
            fs::remove("/tmp/.X11-unix/X" + std::to_string(n), ignored);
        }
    }
}

std::unique_ptr<e2e::process> mutter_session::start_in_session(
    const std::optional<e2e::account> &as, const std::string &program,
    std::vector<std::string> arguments, const std::string &log) {
    e2e::launch_plan plan;
    plan.argv = {program};
    plan.argv.insert(plan.argv.end(), arguments.begin(), arguments.end());
    plan.env = {{"XDG_RUNTIME_DIR", runtime_dir_},
                {"HOME", runtime_dir_},
                {"PATH", "/usr/bin:/bin"},
                {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
    plan.as = as;
    const int log_fd =
        ::open((runtime_dir_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    plan.out = e2e::stream::into(log_fd);
    plan.err = e2e::stream::into(log_fd);
    auto started = std::make_unique<e2e::process>(plan);
    ::close(log_fd);
    return started;
}

namespace {

// mutter puts its Xwayland's sockets in /tmp/.X11-unix and will not start Xwayland without
// it; as nobody it cannot make it as a system's start-up does, root-owned and open to all. A
// fresh root may not have it until some X server has run.
void ensure_x11_socket_directory() {
    constexpr const char *dir = "/tmp/.X11-unix";
    if (getuid() == 0 && mkdir(dir, 01777) == 0) {
        chmod(dir, 01777);
    }
}

}  // namespace

void mutter_session::start(const std::optional<e2e::account> &as) {
    ensure_x11_socket_directory();
    bus_ = std::make_unique<e2e::session_bus>(as, runtime_dir_);
    if (!bus_->problem().empty()) {
        problem_ = bus_->problem();
        return;
    }
    // The screen cast's stream is a PipeWire node; wireplumber links the reader to it.
    pipewire_ = start_in_session(as, "/usr/bin/pipewire", {}, "pipewire.log");
    wireplumber_ = start_in_session(as, "/usr/bin/wireplumber", {}, "wireplumber.log");
    socket_ = "wayland-0";
    mutter_ = start_in_session(
        as, "/usr/bin/mutter",
        {"--headless", "--wayland", "--wayland-display", socket_, "--virtual-monitor",
         std::to_string(width_) + "x" + std::to_string(height_)},
        "compositor.log");
    if (wait_for_mutter() && open_sessions()) {
        wait_for_xwayland();
    }
}

std::string mutter_session::log_tail() const {
    const std::string all = file_text(runtime_dir_ + "/compositor.log");
    return all.size() > 1500 ? all.substr(all.size() - 1500) : all;
}

bool mutter_session::wait_for_mutter() {
    std::string why;
    connection_ = bus_->connect(&why);
    if (!connection_) {
        problem_ = why;
        return false;
    }
    sd_bus_set_method_call_timeout(connection_.get(), 5'000'000);
    // Asked by name before it is taken, the bus would try to start the service itself.
    for (const auto deadline = steady::now() + start_limit; steady::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        bus_call call;
        int owned = 0;
        if (sd_bus_call_method(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &call.error, &call.reply,
                               "s", remote_desktop_name) >= 0 &&
            sd_bus_message_read(call.reply, "b", &owned) >= 0 && owned != 0 &&
            fs::exists(runtime_dir_ + "/" + socket_)) {
            return true;
        }
        if (!mutter_->running()) {
            break;
        }
    }
    problem_ = "mutter did not come up on its session bus; its log: " + log_tail();
    return false;
}

// A remote-desktop session, for keys, and a screen cast of the monitor linked to it, for
// pictures; starting the first starts both.
bool mutter_session::open_sessions() {
    sd_bus *bus = connection_.get();
    auto fail = [this](const std::string &what, const bus_call &call, int r) {
        problem_ = what + ": " + call.why(r) + "; mutter's log: " + log_tail();
        return false;
    };
    {
        bus_call call;
        const int r =
            sd_bus_call_method(bus, remote_desktop_name, "/org/gnome/Mutter/RemoteDesktop",
                               remote_desktop_name, "CreateSession", &call.error, &call.reply, "");
        if (r < 0) {
            return fail("RemoteDesktop.CreateSession", call, r);
        }
        remote_desktop_ = read_path(call.reply);
    }
    std::string stream;
    {
        bus_call call;
        char *id = nullptr;
        int r = sd_bus_get_property_string(bus, remote_desktop_name, remote_desktop_.c_str(),
                                           remote_desktop_session, "SessionId", &call.error, &id);
        if (r < 0) {
            return fail("RemoteDesktop.Session.SessionId", call, r);
        }
        const std::string session_id = id;
        free(id);  // NOLINT(cppcoreguidelines-no-malloc): sd-bus hands over a malloc'd string
        r = sd_bus_call_method(bus, screen_cast_name, "/org/gnome/Mutter/ScreenCast",
                               screen_cast_name, "CreateSession", &call.error, &call.reply, "a{sv}",
                               1, "remote-desktop-session-id", "s", session_id.c_str());
        if (r < 0) {
            return fail("ScreenCast.CreateSession", call, r);
        }
        const std::string screen_cast = read_path(call.reply);
        bus_call record;
        // cursor-mode 0: the pointer is not drawn into the pictures.
        r = sd_bus_call_method(bus, screen_cast_name, screen_cast.c_str(),
                               "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                               &record.error, &record.reply, "sa{sv}", monitor, 1, "cursor-mode",
                               "u", 0U);
        if (r < 0) {
            return fail("ScreenCast.Session.RecordMonitor", record, r);
        }
        stream = read_path(record.reply);
    }
    sd_bus_slot *slot = nullptr;
    sd_bus_match_signal(bus, &slot, screen_cast_name, stream.c_str(),
                        "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                        on_stream_added, &node_);
    bus_call call;
    if (const int r = sd_bus_call_method(bus, remote_desktop_name, remote_desktop_.c_str(),
                                         remote_desktop_session, "Start", &call.error, nullptr, "");
        r < 0) {
        sd_bus_slot_unref(slot);
        return fail("RemoteDesktop.Session.Start", call, r);
    }
    for (const auto deadline = steady::now() + start_limit;
         node_ == 0 && steady::now() < deadline;) {
        if (sd_bus_process(bus, nullptr) == 0) {
            sd_bus_wait(bus, 100'000);
        }
    }
    sd_bus_slot_unref(slot);
    if (node_ == 0) {
        problem_ = "mutter's screen cast gave no PipeWire stream; its log: " + log_tail();
        return false;
    }
    // The session's keyboard comes into being with its first key, and only then does the seat
    // offer one: a program already running would bind it only once that key had gone by, and
    // lose it. A Shift, which the program ignores, gives the seat its keyboard before the
    // program starts, as a user's desktop has one from the start.
    if (!tap(evdev::left_shift)) {
        problem_ = "mutter took no key from its remote-desktop session";
        return false;
    }
    return true;
}

// mutter starts Xwayland itself, on the first free display it finds, and says which in its log.
bool mutter_session::wait_for_xwayland() {
    const std::string said = "Using public X11 display ";
    for (const auto deadline = steady::now() + start_limit; steady::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        const std::string log = file_text(runtime_dir_ + "/compositor.log");
        const auto at = log.find(said);
        for (const auto &entry : fs::directory_iterator(runtime_dir_)) {
            if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) {
                xauthority_ = entry.path();
            }
        }
        if (at != std::string::npos && !xauthority_.empty()) {
            const auto end = log.find_first_of(", \n", at + said.size());
            x_display_ = log.substr(at + said.size(), end - at - said.size());
            return true;
        }
    }
    problem_ = "mutter named no Xwayland display; its log: " + log_tail();
    return false;
}

bool mutter_session::call_session(const char *method, const char *signature, unsigned value,
                                  int flag) const {
    bus_call call;
    return sd_bus_call_method(connection_.get(), remote_desktop_name, remote_desktop_.c_str(),
                              remote_desktop_session, method, &call.error, nullptr, signature,
                              value, flag) >= 0;
}

bool mutter_session::key(unsigned code, bool pressed) const {
    return connection_ && call_session("NotifyKeyboardKeycode", "ub", code, pressed ? 1 : 0);
}

bool mutter_session::tap(unsigned code) const { return key(code, true) && key(code, false); }

// One frame of the stream in 24-bit RGB; GStreamer pads each row to a multiple of four bytes.
std::optional<screen_colours::screenshot> mutter_session::capture() const {
    e2e::launch_plan plan;
    plan.argv = {"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc",  "path=" + std::to_string(node_),
                 "num-buffers=1",           "!",  "videoconvert", "!",
                 "video/x-raw,format=RGB",  "!",  "fdsink",       "fd=1"};
    plan.env = {
        {"XDG_RUNTIME_DIR", runtime_dir_}, {"HOME", runtime_dir_}, {"PATH", "/usr/bin:/bin"}};
    plan.as = as_;
    plan.out = e2e::stream::capture();
    e2e::process reader(plan);
    // A reader that has no frame by then is stuck, which a busy machine can make it: the next
    // attempt asks again.
    const e2e::exit_status status = reader.wait(5s);
    const std::string bytes = reader.stdout_text();
    const auto stride = static_cast<std::size_t>((width_ * 3 + 3) / 4 * 4);
    if (!status.exited || status.code != 0 ||
        bytes.size() != stride * static_cast<std::size_t>(height_)) {
        return std::nullopt;
    }
    screen_colours::screenshot shot;
    shot.width = width_;
    shot.height = height_;
    shot.pixels.reserve(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
    for (int y = 0; y < height_; ++y) {
        const char *row = bytes.data() + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width_; ++x) {
            const auto *p = reinterpret_cast<const unsigned char *>(row + 3 * x);
            shot.pixels.push_back({p[0], p[1], p[2]});
        }
    }
    return shot;
}

// The Wayland harness's side: a compositor of this kind is a mutter session.
void compositor::start_mutter(const compositor_options &options) {
    const std::optional<e2e::account> as =
        getuid() == 0 ? e2e::account_named("nobody") : std::nullopt;
    mutter_ = std::make_unique<mutter_session>(runtime_dir_, as, options.width, options.height);
    problem_ = mutter_->problem();
    socket_ = mutter_->socket();
}

}  // namespace wl_e2e

/*
 * Starts one compositor of the chosen kind in a temporary runtime directory and runs the demo
 * program, helper commands, key input and screenshots against it. The constructor makes the
 * directory, gives it to the desktop user, copies the program in and then starts the server; a
 * failure is stored in problem_ instead of thrown, so callers check that first. Configuration,
 * logs and sockets share that directory, and the socket names found there are what later clients
 * get in their environment. Sway, weston and their helpers are launched through session_plan,
 * which fixes the user and the exact environment.
 */
#include "wayland_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "displayfd.h"
#include "kwin_session.h"
#include "mutter_session.h"

namespace wl_e2e {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::account;
using e2e::account_named;
using e2e::environment;
using e2e::launch_plan;
using e2e::process;
using e2e::stream;

// Looks through a fixed list instead of PATH, so the answer does not depend on the environment the
// tests were started with. The first match wins: a sway in /usr/local/bin hides one in /usr/bin.
std::optional<std::string> find_program(const std::string &name) {
    for (const char *dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

// Root runs everything as nobody, as a desktop user would run it; anyone else as themselves.
std::optional<account> desktop_user() {
    return getuid() == 0 ? account_named("nobody") : std::nullopt;
}

// `argv` with exactly `env`, as the desktop user, its stdout and stderr on the given
// descriptors (-1: /dev/null).
launch_plan session_plan(std::vector<std::string> argv, environment env, int out_fd = -1,
                         int err_fd = -1) {
    launch_plan plan;
    plan.argv = std::move(argv);
    plan.env = std::move(env);
    plan.as = desktop_user();
    plan.out = out_fd >= 0 ? stream::into(out_fd) : stream::discard();
    plan.err = err_fd >= 0 ? stream::into(err_fd) : stream::discard();
    return plan;
}

// Keeps the last 1500 bytes, where a failing server says why: a log of 2000 bytes is returned from
// byte 500 on. A file that cannot be read gives an empty string.
std::string tail_of(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    return all.size() > 1500 ? all.substr(all.size() - 1500) : all;
}

}  // namespace

// weston leaves the switch for the final return, so each path returns a name, and with no default
// label the compiler can warn when a new kind is not handled.
const char *name_of(compositor_kind kind) {
    switch (kind) {
        case compositor_kind::sway:
            return "sway";
        case compositor_kind::sway_on_x11:
            return "sway on Xvfb";
        case compositor_kind::mutter:
            return "mutter";
        case compositor_kind::weston:
            break;
        case compositor_kind::kwin:
            return "kwin";
    }
    return "weston";
}

void PrintTo(compositor_kind kind, std::ostream *os) { *os << name_of(kind); }

// Empty means the kind can run, otherwise the first thing found lacking. The start functions
// dereference find_program's result without checking it, so this has to be asked before a
// compositor is constructed.
std::string why_unavailable(compositor_kind kind) {
    if (kind == compositor_kind::mutter) {
        return why_mutter_unavailable();
    }
    if (kind == compositor_kind::kwin) {
        return why_kwin_unavailable();
    }
    std::vector<std::string> needed = {"weston"};
    if (kind != compositor_kind::weston) {
        // The helpers count as well as the server: swaymsg proves that sway answers, grim takes
        // the pictures and wtype types the keys.
        needed = {"sway", "swaymsg", "grim", "wtype"};
    }
    if (kind == compositor_kind::sway_on_x11) {
        needed.emplace_back("Xvfb");
    }
    for (const std::string &program : needed) {
        if (!find_program(program)) {
            return program + " is not installed";
        }
    }
    if (kind == compositor_kind::weston &&
        !fs::exists("/usr/lib/x86_64-linux-gnu/weston/desktop-shell.so") &&
        !fs::exists("/usr/lib/weston/desktop-shell.so")) {
        return "weston's desktop shell is not installed";
    }
    return "";
}

compositor::compositor(compositor_kind kind, const compositor_options &options) : kind_(kind) {
    char pattern[] = "/tmp/palcycle-wl-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        problem_ = std::string("cannot make a runtime directory: ") + std::strerror(errno);
        return;
    }
    // Set only once the directory exists; the destructor takes an empty path to mean that there is
    // nothing to remove.
    runtime_dir_ = pattern;
    if (const std::optional<account> as = desktop_user()) {
        // The server runs as the desktop user and creates its sockets in here, so a directory
        // still owned by root would stop it from starting.
        if (chown(runtime_dir_.c_str(), as->uid, as->gid) != 0) {
            problem_ = "cannot hand the runtime directory to nobody";
            return;
        }
    }
    chmod(runtime_dir_.c_str(), 0700);
    // A copy of the program nobody may run, wherever the build tree is.
    [[maybe_unused]] const std::string copy = install(PALCYCLE_BINARY);
    if (kind == compositor_kind::mutter) {
        start_mutter(options);
    } else if (kind == compositor_kind::kwin) {
        start_kwin(options);
    } else if (kind != compositor_kind::weston) {
        // Both sway kinds come here; start_sway looks at kind_ again to choose between the
        // headless and the X11 backend.
        start_sway(options);
    } else {
        start_weston(options);
    }
}

// The processes go first, each with what it runs on after it, then their directory.
compositor::~compositor() {
    mutter_.reset();
    keyboard_.reset();
    if (kwin_ && server_) {
        // kwin ends its Xwayland as it goes, but waits seconds for it once an X client has been
        // there; killed, it leaves Xwayland to end on its own when the Wayland connection goes.
        server_->stop(500ms);
    }
    server_.reset();
    kwin_.reset();  // its session bus, which kwin ran on
    // Xvfb goes after server_, since sway on X11 draws in its windows and would otherwise lose its
    // display while still running.
    xvfb_.reset();
    if (!runtime_dir_.empty()) {
        std::error_code error;
        fs::remove_all(runtime_dir_, error);
    }
}

pid_t compositor::pid() const { return server_ ? server_->pid() : -1; }

// wlroots names its outputs after the backend and counts from 1. start_sway writes these names
// into the configuration, where a name that matched no output would leave its mode and scale
// unset.
std::string compositor::output_name(int k) const {
    return (kind_ == compositor_kind::sway_on_x11 ? "X11-" : "HEADLESS-") + std::to_string(k);
}

// Returns the display for sway's DISPLAY, or an empty string with problem_ set, on which
// start_sway gives up.
std::string compositor::start_xvfb(const compositor_options &options) {
    const std::string log = runtime_dir_ + "/xvfb.log";
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // One screen wide enough for all outputs side by side: two of 800x600 give 1600x600x24.
    const std::string size = std::to_string(options.width * options.outputs) + "x" +
                             std::to_string(options.height) + "x24";
    const std::string display = e2e::start_with_displayfd(
        session_plan({*find_program("Xvfb"), "-screen", "0", size, "-nolisten", "tcp", "-noreset"},
                     {{"PATH", "/usr/bin:/bin"}}, -1, log_fd),
        xvfb_);
    ::close(log_fd);
    if (display.empty()) {
        problem_ = "Xvfb reported no display number; its log: " + tail_of(log);
    }
    return display;
}

void compositor::start_sway(const compositor_options &options) {
    // The pixman renderer needs no GPU, and the libinput setting lets sway start on a machine
    // without input devices.
    environment env = {{"XDG_RUNTIME_DIR", runtime_dir_},
                       {"HOME", runtime_dir_},
                       {"PATH", "/usr/bin:/bin"},
                       {"WLR_RENDERER", "pixman"},
                       {"WLR_LIBINPUT_NO_DEVICES", "1"}};
    if (kind_ == compositor_kind::sway_on_x11) {
        const std::string display = start_xvfb(options);
        if (display.empty()) {
            return;
        }
        env.insert(env.end(), {{"WLR_BACKENDS", "x11"},
                               {"DISPLAY", display},
                               {"WLR_X11_OUTPUTS", std::to_string(options.outputs)}});
    } else {
        env.insert(env.end(), {{"WLR_BACKENDS", "headless"},
                               {"WLR_HEADLESS_OUTPUTS", std::to_string(options.outputs)}});
    }
    std::ofstream config(runtime_dir_ + "/sway.config");
    config << "xwayland disable\n";
    for (int k = 1; k <= options.outputs; ++k) {
        // Three outputs 800 wide stand at x 0, 800 and 1600. Only the first takes options.scale;
        // the others stay at 1, and the step between them is the unscaled width.
        config << "output " << output_name(k) << " resolution " << options.width << "x"
               << options.height << " position " << (k - 1) * options.width << " 0 scale "
               << (k == 1 ? options.scale : 1) << "\n";
    }
    // Closing flushes the text to disk, which has to happen before sway is started and reads it.
    config.close();
    const std::string log = runtime_dir_ + "/compositor.log";
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    server_ = std::make_unique<process>(session_plan(
        {*find_program("sway"), "-c", runtime_dir_ + "/sway.config"}, env, log_fd, log_fd));
    ::close(log_fd);
    if (!wait_for_socket()) {
        return;
    }
    // The Wayland socket can appear before sway answers commands, so this waits up to ten seconds
    // more for the IPC socket. Its full name is not known beforehand, hence the search by prefix.
    for (const auto deadline = steady::now() + 10s; steady::now() < deadline;) {
        for (const auto &entry : fs::directory_iterator(runtime_dir_)) {
            const std::string name = entry.path().filename();
            if (name.rfind("sway-ipc.", 0) == 0) {
                swaysock_ = entry.path();
            }
        }
        // swaysock_ must be set first, as run() hands it to swaymsg in SWAYSOCK. The command nop
        // changes nothing, so status 0 just proves that sway answers.
        if (!swaysock_.empty() && swaymsg("nop").status == 0) {
            // Sleeps for 3,600,000 ms, an hour, holding a virtual keyboard open so that the seat
            // keeps one between the short wtype runs that type() makes.
            keyboard_ = std::make_unique<process>(session_plan(
                {*find_program("wtype"), "-s", "3600000"}, {{"XDG_RUNTIME_DIR", runtime_dir_},
                                                            {"WAYLAND_DISPLAY", socket_},
                                                            {"PATH", "/usr/bin:/bin"}}));
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    problem_ = "sway does not answer on its IPC socket; its log: " + tail_of(log);
}

void compositor::start_weston(const compositor_options &options) {
    std::ofstream config(runtime_dir_ + "/weston.ini");
    // No idle timeout, lock screen or panel, any of which could cover or change the picture under
    // test.
    config << "[core]\nshell=desktop-shell.so\nidle-time=0\n[shell]\nlocking=false\n"
              "panel-position=none\n";
    config.close();
    const std::string log = runtime_dir_ + "/compositor.log";
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    server_ = std::make_unique<process>(session_plan(
        {*find_program("weston"), "--backend=headless-backend.so", "--use-pixman",
         "--socket=wayland-1", "--config=" + runtime_dir_ + "/weston.ini",
         "--width=" + std::to_string(options.width), "--height=" + std::to_string(options.height)},
        {{"XDG_RUNTIME_DIR", runtime_dir_}, {"HOME", runtime_dir_}, {"PATH", "/usr/bin:/bin"}},
        log_fd, log_fd));
    ::close(log_fd);
    // The result needs no look: on failure problem_ is already set, and nothing follows that
    // depends on the socket.
    wait_for_socket();
}

// Needs server_ started and its output in compositor.log. Polls for up to ten seconds and sets
// either socket_ or problem_.
bool compositor::wait_for_socket() {
    for (const auto deadline = steady::now() + 10s; steady::now() < deadline;) {
        for (const auto &entry : fs::directory_iterator(runtime_dir_)) {
            const std::string name = entry.path().filename();
            // The type is checked too, because a lock file such as wayland-1.lock begins with the
            // same prefix.
            if (name.rfind("wayland-", 0) == 0 && entry.is_socket()) {
                socket_ = name;
                return true;
            }
        }
        // A server that has already ended will make no socket, so its log is reported at once
        // instead of after the full wait.
        if (!server_->running()) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    problem_ = std::string(name_of(kind_)) +
               " made no socket; its log: " + tail_of(runtime_dir_ + "/compositor.log");
    return false;
}

// Leaves the directory and socket_ as they are, so clients can still be pointed at a server that
// has gone. From here pid() is -1, and pause() and resume() do nothing.
void compositor::kill_now() { server_.reset(); }

// SIGSTOP cannot be caught, and the server's connections stay open while it is stopped: clients
// meet silence rather than a disconnect until resume().
void compositor::pause() const {
    if (server_) {
        server_->send(SIGSTOP);
    }
}

void compositor::resume() const {
    if (server_) {
        server_->send(SIGCONT);
    }
}

// A name not found in the fixed directories is passed on unchanged. The helper's stdout is
// captured in place of session_plan's default of discarding it; its stderr is still dropped.
ran compositor::run(const std::vector<std::string> &argv, milliseconds limit) const {
    std::vector<std::string> full = argv;
    if (const auto path = find_program(argv.front())) {
        full.front() = *path;
    }
    launch_plan plan = session_plan(full, {{"XDG_RUNTIME_DIR", runtime_dir_},
                                           {"WAYLAND_DISPLAY", socket_},
                                           {"SWAYSOCK", swaysock_},
                                           {"HOME", runtime_dir_},
                                           {"PATH", "/usr/bin:/bin"}});
    plan.out = stream::capture();
    process helper(plan);
    const exit_status status = helper.wait(limit);
    ran result;
    // An exit with code 3 gives 3; a helper ended by a signal, or not finished within the limit,
    // gives -1, so a test for 0 covers every failure.
    result.status = status.exited && status.signal == 0 ? status.code : -1;
    result.out = helper.stdout_text();
    return result;
}

// Keeps the file name, which demo relies on when it starts runtime_dir/palcycle by default.
// Installing another file of the same name replaces the earlier one, and mode 0755 lets nobody
// execute a copy that root made.
std::string compositor::install(const std::string &path) const {
    const std::string copy = runtime_dir_ + "/" + fs::path(path).filename().string();
    std::error_code error;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, error);
    chmod(copy.c_str(), 0755);
    return copy;
}

ran compositor::swaymsg(const std::string &command) const { return run({"swaymsg", command}); }

// The arguments reach wtype as they stand, so {"a"} types the letter a. True means wtype exited
// with 0, not that a client has acted on the key.
bool compositor::type(const std::vector<std::string> &wtype_arguments) const {
    std::vector<std::string> argv = {"wtype"};
    argv.insert(argv.end(), wtype_arguments.begin(), wtype_arguments.end());
    return run(argv).status == 0;
}

namespace {

// The status is checked first, so whatever a failed or interrupted grim had written is never
// decoded as a picture.
std::optional<screenshot> read_ppm(const ran &grim) {
    return grim.status == 0 ? screen_colours::decode_ppm(grim.out) : std::nullopt;
}

}  // namespace

// mutter and kwin sessions take their own pictures, and mutter's ignores the output name.
// Otherwise grim writes a PPM to stdout, its last argument "-", where run() collects it.
std::optional<screenshot> compositor::capture(const std::string &output) const {
    if (mutter_) {
        return mutter_->capture();
    }
    if (kwin_) {
        return kwin_->capture(output);
    }
    return read_ppm(run({"grim", "-t", "ppm", "-o", output, "-"}));
}

std::optional<screenshot> compositor::capture_area(int x, int y, int width, int height) const {
    // grim's form is "x,y WxH", in layout coordinates: 10, 20, 300 and 200 become "10,20 300x200".
    const std::string geometry = std::to_string(x) + "," + std::to_string(y) + " " +
                                 std::to_string(width) + "x" + std::to_string(height);
    return read_ppm(run({"grim", "-t", "ppm", "-g", geometry, "-"}));
}

demo::demo(const compositor &on, const environment &extra, const std::string &allegro_config,
           const std::string &program) {
    if (!allegro_config.empty()) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the program starts. It is found through HOME, and it stays for later demos on the
        // same compositor unless they write their own.
        std::ofstream(on.runtime_dir() + "/.allegrorc") << allegro_config;
    }
    environment env = {{"XDG_RUNTIME_DIR", on.runtime_dir()},
                       {"WAYLAND_DISPLAY", on.socket()},
                       {"HOME", on.runtime_dir()},
                       {"PATH", "/usr/bin:/bin"}};
    for (const auto &setting : extra) {
        // A setting in extra replaces the default of the same name, so no name appears twice: a
        // WAYLAND_DISPLAY there wins over on.socket(), and a new name is appended. If extra
        // repeats a name, its last value holds.
        const auto same = std::find_if(env.begin(), env.end(), [&setting](const auto &kv) {
            return kv.first == setting.first;
        });
        if (same != env.end()) {
            same->second = setting.second;
        } else {
            env.push_back(setting);
        }
    }
    launch_plan plan =
        session_plan({program.empty() ? on.runtime_dir() + "/palcycle" : program}, env);
    // Captured so that stderr_text() has something to return; stdout stays on /dev/null.
    plan.err = stream::capture();
    program_ = std::make_unique<process>(plan);
}

demo::~demo() = default;

pid_t demo::pid() const { return program_->pid(); }

exit_status demo::wait_for_exit(milliseconds limit) { return program_->wait(limit); }

bool demo::send(int signal_number) { return program_->send(signal_number); }

bool demo::running() { return program_->running(); }

std::string demo::stderr_text() { return program_->stderr_text(); }

}  // namespace wl_e2e

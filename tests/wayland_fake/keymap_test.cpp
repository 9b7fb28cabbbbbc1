// The program on a compositor of the test's own whose keyboard sends a keymap of the test's
// choosing: what a user sees of a keymap the program cannot use is the program's one line, and
// nothing of xkbcommon's.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "process.h"
#include "xdg-shell-server-protocol.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A compositor that offers the globals the program needs to start, and a seat whose keyboard
// sends `keymap` as its keymap. Every request is taken and has no effect; objects are made and
// destroyed as asked, and the window is never configured, so that the program, keymap or not,
// waits until it gives up on the compositor.
class keymap_compositor {
  public:
    explicit keymap_compositor(std::string keymap);
    ~keymap_compositor();
    keymap_compositor(const keymap_compositor &) = delete;
    keymap_compositor &operator=(const keymap_compositor &) = delete;

    // Empty once it listens; otherwise why it could not start.
    [[nodiscard]] const std::string &problem() const { return problem_; }
    [[nodiscard]] const std::string &runtime_dir() const { return runtime_dir_; }
    [[nodiscard]] static const char *socket_name() { return "wayland-keymap"; }

  private:
    bool listen();
    void run();
    static int take_request(const void *implementation, void *target, std::uint32_t opcode,
                            const wl_message *message, wl_argument *arguments);
    void send_keymap(wl_resource *keyboard) const;
    wl_resource *make(wl_client *client, const wl_interface *interface, std::uint32_t version,
                      std::uint32_t id);
    template <const wl_interface &interface>
    static void bind(wl_client *client, void *data, std::uint32_t version, std::uint32_t id);

    // Set before the thread starts and only read after that, so it needs no lock.
    std::string keymap_;
    std::string problem_;
    std::string runtime_dir_;
    wl_display *display_ = nullptr;
    // An eventfd that wakes the thread out of its poll when the destructor writes to it.
    int stop_fd_ = -1;
    // Atomic because the destructor sets it on the test's thread while run() reads it on its own.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Failures return early with problem_ set instead of throwing, so the destructor still runs and
// must cope with members left at their defaults.
keymap_compositor::keymap_compositor(std::string keymap) : keymap_(std::move(keymap)) {
    char pattern[] = "/tmp/palcycle-keymap-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        problem_ = std::string("cannot make a runtime directory: ") + std::strerror(errno);
        return;
    }
    // mkdtemp has replaced the X's in place, so the array now holds the real path.
    runtime_dir_ = pattern;
    display_ = wl_display_create();
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The order matters: listen() uses display_ and is reached only once that exists. It leaves
    // its own reason in problem_, which is why the next line appends.
    if (display_ == nullptr || stop_fd_ < 0 || !listen()) {
        problem_ += "cannot start the compositor";
        return;
    }
    wl_display_init_shm(display_);
    // The number is the highest version a client may bind. Passing this as data is how the static
    // bind finds its way back to the object.
    wl_global_create(display_, &wl_compositor_interface, 4, this, bind<wl_compositor_interface>);
    wl_global_create(display_, &xdg_wm_base_interface, 1, this, bind<xdg_wm_base_interface>);
    wl_global_create(display_, &wl_seat_interface, 5, this, bind<wl_seat_interface>);
    // Comes last, since libwayland's display is not made for use from two threads: from here until
    // the join only run() touches it.
    thread_ = std::thread([this] { run(); });
}

keymap_compositor::~keymap_compositor() {
    if (thread_.joinable()) {
        stopping_ = true;
        const std::uint64_t one = 1;
        // The flag is set before this write, so the woken loop sees it. A failed write costs at
        // most one poll timeout, hence the ignored result.
        [[maybe_unused]] const ssize_t written = write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (display_ != nullptr) {
        // Only after the join, when the thread no longer uses the display. Clients go first
        // because wl_display_destroy does not destroy them.
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }
    if (stop_fd_ >= 0) {
        ::close(stop_fd_);
    }
    if (!runtime_dir_.empty()) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(runtime_dir_, ignored);
    }
}

bool keymap_compositor::listen() {
    const std::string path = runtime_dir_ + "/" + socket_name();
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The leading :: picks the system calls over the members of the same name. Once
    // wl_display_add_socket_fd succeeds the display owns the descriptor and closes it, so it is
    // closed here only on failure.
    if (listening < 0 ||
        ::bind(listening, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listening, 8) != 0 || wl_display_add_socket_fd(display_, listening) != 0) {
        problem_ = "cannot listen on " + path + ": " + std::strerror(errno) + "; ";
        if (listening >= 0) {
            ::close(listening);
        }
        return false;
    }
    return true;
}

void keymap_compositor::run() {
    wl_event_loop *const loop = wl_display_get_event_loop(display_);
    // The event loop's descriptor turns readable when a client connects or sends something, so one
    // poll covers the clients and the stop signal.
    pollfd ready[2] = {{wl_event_loop_get_fd(loop), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (!stopping_) {
        // A timeout of 0 handles what is ready without blocking; the waiting is left to poll. The
        // flush must come before it, or events such as the keymap would sit in the buffer while
        // both sides wait.
        wl_event_loop_dispatch(loop, 0);
        wl_display_flush_clients(display_);
        poll(ready, 2, 100);
    }
}

// One instance for each global, because libwayland does not tell a bind callback which interface
// it is called for.
template <const wl_interface &interface>
void keymap_compositor::bind(wl_client *client, void *data, std::uint32_t version,
                             std::uint32_t id) {
    wl_resource *const bound =
        static_cast<keymap_compositor *>(data)->make(client, &interface, version, id);
    // Clients ask for a keyboard only after the seat has announced one, so without this event no
    // keymap would ever be sent.
    if (bound != nullptr && &interface == &wl_seat_interface) {
        wl_seat_send_capabilities(bound, WL_SEAT_CAPABILITY_KEYBOARD);
    }
}

wl_resource *keymap_compositor::make(wl_client *client, const wl_interface *interface,
                                     std::uint32_t version, std::uint32_t id) {
    wl_resource *const made = wl_resource_create(client, interface, static_cast<int>(version), id);
    if (made == nullptr) {
        wl_client_post_no_memory(client);
        return nullptr;
    }
    // One dispatcher serves every object made here, in place of a table of handlers for each
    // interface. The fourth argument becomes the user data that take_request reads back.
    wl_resource_set_dispatcher(made, take_request, nullptr, this, nullptr);
    if (interface == &wl_keyboard_interface) {
        send_keymap(made);
    }
    return made;
}

// Makes the objects a request asks for, closes the descriptors it passes, and destroys the
// object a destructor names; nothing else.
int keymap_compositor::take_request(const void * /*implementation*/, void *target,
                                    std::uint32_t /*opcode*/, const wl_message *message,
                                    wl_argument *arguments) {
    auto *const resource = static_cast<wl_resource *>(target);
    auto *const self = static_cast<keymap_compositor *>(wl_resource_get_user_data(resource));
    int argument = 0;
    // Walks the signature with the arguments in step. Only type letters advance the index; version
    // digits and the ? for a nullable argument do not. For "?oii", the object is argument 0 and
    // the integers are 1 and 2.
    for (const char *type = message->signature; *type != '\0'; ++type) {
        if (*type == 'n') {
            // A new object takes its parent's version, as the protocol has it; types gives the
            // interface at the same index.
            self->make(wl_resource_get_client(resource), message->types[argument],
                       static_cast<std::uint32_t>(wl_resource_get_version(resource)),
                       arguments[argument].n);
        } else if (*type == 'h') {
            ::close(arguments[argument].h);
        }
        if (std::string_view("iufsonah").find(*type) != std::string_view::npos) {
            ++argument;
        }
    }
    const std::string_view name = message->name;
    // Matched by name because the opcode differs between interfaces. It comes last, as the
    // resource must not be used afterwards.
    if (name == "destroy" || name == "release") {
        wl_resource_destroy(resource);
    }
    return 0;
}

// The keymap travels as a memory file and a byte count, without a terminating zero. An empty
// keymap passes the check, since writing 0 bytes returns 0, and is sent with size 0.
void keymap_compositor::send_keymap(wl_resource *keyboard) const {
    const int file = memfd_create("keymap", MFD_CLOEXEC);
    const auto size = static_cast<std::uint32_t>(keymap_.size());
    if (file < 0 || write(file, keymap_.data(), keymap_.size()) != static_cast<ssize_t>(size)) {
        wl_client_post_no_memory(wl_resource_get_client(keyboard));
    } else {
        wl_keyboard_send_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file, size);
    }
    // libwayland duplicates the descriptor when it queues the event, so this one is closed whether
    // or not the event was sent.
    if (file >= 0) {
        ::close(file);
    }
}

// A keymap as a compositor sends it: whole, with nothing left to include.
constexpr const char *good_keymap = R"(xkb_keymap {
xkb_keycodes "test" { minimum = 8; maximum = 255; <AE01> = 10; };
xkb_types "test" { type "ONE_LEVEL" { modifiers = none; level_name[Level1] = "Any"; }; };
xkb_compat "test" { };
xkb_symbols "test" { key <AE01> { [ 1 ] }; };
};
)";

struct keymap_case {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    const char *keymap;
    const char *expected;  // the whole of stderr
    // True where the keymap is usable, so that the run must last the full 5 seconds.
    bool waits_for_the_configure;
};

const keymap_case keymap_cases[] = {
    {"SyntaxErrorEndsItInOneLine", "xkb_keymap { this is not a keymap };\n",
     "palcycle: cannot read the keyboard: the Wayland compositor's keymap does not compile\n",
     false},
    {"TextWithoutAKeymapEndsItInOneLine", "\x01\x02 plainly not text\n",
     "palcycle: cannot read the keyboard: the Wayland compositor's keymap does not compile\n",
     false},
    {"EmptyEndsItInOneLine", "",
     "palcycle: cannot read the keyboard: the Wayland compositor's keymap cannot be read\n", false},
    {"GoodOneLeavesItWaitingForTheWindowUntilTheBound", good_keymap,
     "palcycle: no 640x480 256-colour display mode: the Wayland compositor at "
     "WAYLAND_DISPLAY=wayland-keymap did not answer within 5 seconds\n",
     true},
};

// Without it GoogleTest would print the parameter as raw bytes.
void PrintTo(const keymap_case &c, std::ostream *os) { *os << c.name; }

class Keymap : public ::testing::TestWithParam<keymap_case> {};

TEST_P(Keymap, SaysOnlyTheProgramsOwnLineAndExitsWith1) {
    const keymap_case &c = GetParam();
    keymap_compositor compositor(c.keymap);
    ASSERT_EQ(compositor.problem(), "");
    e2e::launch_plan plan;
    plan.argv = {PALCYCLE_BINARY};
    // HOME lies in the temporary directory too, so anything written there goes when the compositor
    // is destroyed.
    plan.env = {{"XDG_RUNTIME_DIR", compositor.runtime_dir()},
                {"WAYLAND_DISPLAY", keymap_compositor::socket_name()},
                {"HOME", compositor.runtime_dir()},
                {"PATH", "/usr/bin:/bin"}};
    plan.err = e2e::stream::capture();
    e2e::process program(plan);
    // Well above the 5 seconds after which the program gives up, so running out of time here means
    // it hangs.
    const e2e::exit_status status = program.wait(15s);
    const auto took = steady::now() - program.started_at();
    ASSERT_TRUE(status.exited) << "still running; stderr: " << program.stderr_text();
    EXPECT_EQ(status.code, 1) << e2e::describe(status);
    // Compares the whole text, so a single extra line from xkbcommon fails the test.
    EXPECT_EQ(program.stderr_text(), c.expected);
    if (c.waits_for_the_configure) {
        // An earlier exit would mean the program stopped for some reason other than the missing
        // configure.
        EXPECT_GE(took, 5s);
    }
}

INSTANTIATE_TEST_SUITE_P(Wayland, Keymap, ::testing::ValuesIn(keymap_cases),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace

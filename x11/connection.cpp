#include "x11/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/bigreq.h>
#include <xcb/present.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "display/messages.h"

namespace x11 {

namespace {

// xcb writes a refusing server's reason straight to stderr; this keeps it for our own message.
class stderr_capture {
  public:
    stderr_capture() {
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            pipe_[0] = pipe_[1] = -1;
            return;
        }
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved_ < 0) {
            close_pipe();
            return;
        }
        dup2(pipe_[1], STDERR_FILENO);
    }
    ~stderr_capture() {
        restore();
        close_pipe();
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    // Puts stderr back and returns what was written to it, as one line.
    std::string finish() {
        restore();
        std::string text;
        char buffer[256];
        for (ssize_t n; pipe_[0] >= 0 && (n = read(pipe_[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        // What arrives need not be text: a peer that is no X server may send anything.
        for (char &c : text) {
            if (c < ' ' || c > '~') {
                c = ' ';
            }
        }
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
        constexpr std::size_t longest_reason = 200;
        if (text.size() > longest_reason) {
            text.resize(longest_reason);
            text += "...";
        }
        return text;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    void close_pipe() {
        for (int &fd : pipe_) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }

    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

const char *error_name(std::uint8_t code) {
    static constexpr std::array<const char *, 18> names = {
        "Success",   "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
        "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
        "BadAccess", "BadAlloc",   "BadColormap",      "BadGC",     "BadIDChoice",
        "BadName",   "BadLength",  "BadImplementation"};
    return code < std::size(names) ? names[code] : "an extension's error";
}

using clock_type = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds(start_up_patience_seconds);

int stop_watched = -1;
bool starting = true;

// Milliseconds left until `deadline`, for poll; -1 for no deadline.
int milliseconds_left(const std::optional<clock_type::time_point> &deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// What the user should be told of the server named by DISPLAY: the name as it is, unless it
// holds what a terminal would not show or is too long for one line.
std::string server_named(const char *display) {
    return "the X server at DISPLAY=" + display::said_back(display, display::longest_name_said);
}

[[noreturn]] void exit_not_answering() {
    const char *display = std::getenv("DISPLAY");
    const std::string line = (display != nullptr ? server_named(display) : "the X server") +
                             " did not answer within " + std::to_string(start_up_patience_seconds) +
                             " seconds";
    display::say(line.c_str());
    _exit(EXIT_FAILURE);
}

// xcb_connect blocks until the server has sent its setup, which a peer that never answers
// never does: it runs on a thread of its own while the program waits for it with a deadline.
// Its state outlives a wait that gives up, since the thread may still finish after it.
struct connect_attempt {
    int done_fd = -1;  // readable once the thread has finished
    xcb_connection_t *connection = nullptr;
    int screen = 0;
    int saved_errno = 0;
    std::atomic<bool> done{false};
};

void *connect_in_background(void *data) {
    auto *attempt = static_cast<connect_attempt *>(data);
    errno = 0;
    attempt->connection = xcb_connect(nullptr, &attempt->screen);
    attempt->saved_errno = errno;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(attempt->done_fd, &one, sizeof one);
    // The last touch of the attempt: once the waiting thread sees it, it frees it all.
    attempt->done.store(true, std::memory_order_release);
    return nullptr;
}

// Starts the thread with every signal held, so that the program's handlers run on the main
// thread, which is the one waiting. Returns 0 or the error.
int start_connect_thread(connect_attempt &attempt) {
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) {
        return error;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // xcb needs little stack; a small one leaves room under an address-space limit.
    pthread_attr_setstacksize(&attributes, std::size_t{1} << 20);
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, connect_in_background, &attempt);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return error;
}

enum class wait_end { done, stopped, timed_out };

wait_end wait_for_connect(const connect_attempt &attempt, int stop_fd) {
    const auto deadline = clock_type::now() + patience;
    for (;;) {
        if (attempt.done.load(std::memory_order_acquire)) {
            return wait_end::done;
        }
        if (readable(stop_fd)) {
            return wait_end::stopped;
        }
        const int left = milliseconds_left(deadline);
        if (left == 0) {
            return wait_end::timed_out;
        }
        pollfd fds[2] = {{attempt.done_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        poll(fds, 2, left);
    }
}

// The screen list of a setup from a peer that may be no X server, walked within the setup's
// own length: true when every screen, depth and visual it claims is there.
bool setup_holds_together(const xcb_setup_t *setup) {
    if (setup == nullptr || setup->status != 1 || setup->protocol_major_version != 11) {
        return false;
    }
    const auto *start = reinterpret_cast<const std::uint8_t *>(setup);
    const std::uint8_t *end = start + 8 + std::size_t{setup->length} * 4;
    const std::uint8_t *at = start + sizeof(xcb_setup_t) +
                             (std::size_t{setup->vendor_len} + 3) / 4 * 4 +
                             std::size_t{setup->pixmap_formats_len} * sizeof(xcb_format_t);
    for (unsigned s = 0; s < setup->roots_len; ++s) {
        if (at + sizeof(xcb_screen_t) > end) {
            return false;
        }
        const auto *screen = reinterpret_cast<const xcb_screen_t *>(at);
        at += sizeof(xcb_screen_t);
        for (unsigned d = 0; d < screen->allowed_depths_len; ++d) {
            if (at + sizeof(xcb_depth_t) > end) {
                return false;
            }
            const auto *depth = reinterpret_cast<const xcb_depth_t *>(at);
            at += sizeof(xcb_depth_t) + std::size_t{depth->visuals_len} * sizeof(xcb_visualtype_t);
        }
    }
    return at <= end;
}

// The screen number in a display name, -1 where it cannot be read.
int screen_named(const char *display) {
    int screen = 0;
    char *host = nullptr;
    int number = 0;
    if (xcb_parse_display(display, &host, &number, &screen) == 0) {
        return -1;
    }
    std::free(host);
    return screen;
}

// Why xcb could not connect, as the user should hear it.
std::string connect_problem(const std::string &where, int error, int saved_errno,
                            const std::string &reason) {
    if (!reason.empty()) {
        return where + " refused the connection: " + reason;
    }
    switch (error) {
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            display::exit_out_of_memory();
        case XCB_CONN_CLOSED_PARSE_ERR:
            // xcb says so too when it cannot allocate while reading the name.
            if (screen_named(std::getenv("DISPLAY")) >= 0 || display::memory_is_short()) {
                display::exit_out_of_memory();
            }
            return "cannot connect to " + where + ": that is not a display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return where + " has no screen " + std::to_string(screen_named(std::getenv("DISPLAY")));
        default:
            break;
    }
    if (saved_errno == ENOMEM) {
        display::exit_out_of_memory();
    }
    if (saved_errno == EMFILE || saved_errno == ENFILE || saved_errno == ENOBUFS) {
        return "cannot connect to " + where + ": " + display::description(saved_errno);
    }
    return "cannot connect to " + where;
}

}  // namespace

void disconnect::operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }

opened_connection connect_to_display(int stop_fd) {
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return {nullptr, 0, "DISPLAY is not set; run palcycle from a graphical session"};
    }
    const std::string where = server_named(display);
    // Made before stderr is captured, so that the memory line of a failed allocation is seen.
    auto *attempt = new connect_attempt;
    // Before the thread starts: what xcb writes there belongs to this attempt.
    stderr_capture server_says;
    attempt->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int thread_error = attempt->done_fd < 0 ? errno : start_connect_thread(*attempt);
    if (thread_error != 0) {
        server_says.finish();
        if (attempt->done_fd >= 0) {
            close(attempt->done_fd);
        }
        delete attempt;
        // EAGAIN is what the C library says when it cannot allocate the thread's stack or its
        // thread-local storage, as well as for a limit on threads, which users here do not meet.
        if (thread_error == ENOMEM || thread_error == EAGAIN || display::memory_is_short()) {
            display::exit_out_of_memory();
        }
        return {nullptr, 0,
                "cannot connect to " + where + ": " + display::description(thread_error)};
    }
    const wait_end end = wait_for_connect(*attempt, stop_fd);
    const std::string reason = server_says.finish();
    if (end == wait_end::stopped) {
        return {nullptr, 0, "", true};
    }
    if (end == wait_end::timed_out) {
        return {nullptr, 0,
                where + " did not answer within " + std::to_string(start_up_patience_seconds) +
                    " seconds"};
    }
    // xcb hands back a connection even when it fails: one that says why, to be freed all the
    // same.
    owned_connection connection(attempt->connection);
    const int screen = attempt->screen;
    const int saved_errno = attempt->saved_errno;
    close(attempt->done_fd);
    delete attempt;
    const int error = xcb_connection_has_error(connection.get());
    if (error != 0) {
        return {nullptr, 0, connect_problem(where, error, saved_errno, reason)};
    }
    if (!setup_holds_together(xcb_get_setup(connection.get()))) {
        return {nullptr, 0, where + " answered with something other than X11"};
    }
    return {std::move(connection), screen, ""};
}

const xcb_screen_t *screen_numbered(const xcb_setup_t *setup, int number) {
    if (setup == nullptr) {
        return nullptr;
    }
    int k = 0;
    for (auto roots = xcb_setup_roots_iterator(setup); roots.rem != 0; xcb_screen_next(&roots)) {
        if (k++ == number) {
            return roots.data;
        }
    }
    return nullptr;
}

// Asked later, xcb would wait for each answer without a bound. The longest request xcb may send
// is learnt through an extension of its own, once xcb knows that extension.
void learn_extensions(xcb_connection_t *c) {
    for (xcb_extension_t *extension :
         {&xcb_big_requests_id, &xcb_randr_id, &xcb_shm_id, &xcb_present_id, &xcb_screensaver_id}) {
        xcb_prefetch_extension_data(c, extension);
    }
    if (!await_round_trip(c)) {
        return;
    }
    xcb_prefetch_maximum_request_length(c);
    await_round_trip(c);
}

void watch_for_stop(int stop_fd) { stop_watched = stop_fd; }

void start_up_done() { starting = false; }

void *await_answer(xcb_connection_t *c, unsigned int sequence, xcb_generic_error_t **error) {
    if (xcb_flush(c) <= 0) {
        exit_connection_lost(c);
    }
    std::optional<clock_type::time_point> deadline;
    if (starting) {
        deadline = clock_type::now() + patience;
    }
    for (;;) {
        void *reply = nullptr;
        xcb_generic_error_t *refusal = nullptr;
        if (xcb_poll_for_reply(c, sequence, &reply, &refusal) != 0) {
            if (reply == nullptr && refusal == nullptr) {
                // A request with a reply answered with nothing: the connection failed, or xcb
                // dropped the answer, which it does only when it cannot allocate for it.
                if (xcb_connection_has_error(c) != 0) {
                    exit_connection_lost(c);
                }
                display::exit_out_of_memory();
            }
            if (error != nullptr) {
                *error = refusal;
            } else {
                std::free(refusal);
            }
            return reply;
        }
        if (xcb_connection_has_error(c) != 0) {
            exit_connection_lost(c);
        }
        if (readable(stop_watched)) {
            return nullptr;
        }
        const int left = milliseconds_left(deadline);
        if (left == 0) {
            exit_not_answering();
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_watched, POLLIN, 0}};
        poll(fds, 2, left);
    }
}

bool await_round_trip(xcb_connection_t *c) {
    return own(await_answer(c, xcb_get_input_focus(c).sequence)) != nullptr;
}

std::uint32_t new_id(xcb_connection_t *c) {
    const std::uint32_t id = xcb_generate_id(c);
    if (id == static_cast<std::uint32_t>(-1)) {
        exit_connection_lost(c);
    }
    return id;
}

void exit_connection_lost(xcb_connection_t *c) {
    constexpr const char *lost = "lost the connection to the X server";
    switch (xcb_connection_has_error(c)) {
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            display::exit_out_of_memory();
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            display::say(lost, "a request was longer than the server accepts");
            break;
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            display::say(lost, "a request was for an extension the server does not have");
            break;
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            display::say(lost, "a file descriptor could not be passed");
            break;
        case 0:
            // xcb has no ids left to give, which only a connection used for ever meets.
            display::say("the X server has no more ids to give the program");
            break;
        default:
            // xcb also gives up on a connection when it cannot allocate for it.
            if (display::memory_is_short()) {
                display::exit_out_of_memory();
            }
            display::say(lost);
            break;
    }
    _exit(EXIT_FAILURE);
}

void exit_protocol_error(const xcb_generic_error_t &error) {
    char line[120];
    std::snprintf(line, sizeof line, "%s (error %u, request %u.%u)", error_name(error.error_code),
                  error.error_code, error.major_code, error.minor_code);
    display::say("the X server refused a request", line);
    _exit(EXIT_FAILURE);
}

}  // namespace x11

#include "x11/connection.h"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "display/messages.h"
#include "x11/x11_backend.h"

namespace x11 {

namespace {

bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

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
        for (char &c : text) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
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

}  // namespace

void disconnect::operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }

opened_connection connect_to_display() {
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return {nullptr, "DISPLAY is not set; run palcycle from a graphical session"};
    }
    const std::string where = std::string("the X server at DISPLAY=") + display;
    stderr_capture server_says;
    errno = 0;
    // xcb hands back a connection even when it fails: one that says why, to be freed all the
    // same.
    owned_connection connection(xcb_connect(nullptr, nullptr));
    const int error = xcb_connection_has_error(connection.get());
    const int saved_errno = errno;
    const std::string reason = server_says.finish();
    if (error == 0) {
        return {std::move(connection), ""};
    }
    if (!reason.empty()) {
        return {nullptr, where + " refused the connection: " + reason};
    }
    if (out_of_resources(saved_errno)) {
        return {nullptr, "cannot connect to " + where + ": " + std::strerror(saved_errno)};
    }
    return {nullptr, "cannot connect to " + where};
}

void exit_connection_lost() {
    // xcb also gives up on a connection when it cannot allocate for it.
    display::say("lost the connection to the X server",
                 display::memory_is_short() ? display::description(ENOMEM) : nullptr);
    _exit(EXIT_FAILURE);
}

void exit_protocol_error(const xcb_generic_error_t &error) {
    char line[120];
    std::snprintf(line, sizeof line, "%s (error %u, request %u.%u)", error_name(error.error_code),
                  error.error_code, error.major_code, error.minor_code);
    display::say("the X server refused a request", line);
    _exit(EXIT_FAILURE);
}

std::unique_ptr<display::backend> connect(std::string &problem) {
    opened_connection opened = connect_to_display();
    problem = std::move(opened.problem);
    return opened.connection ? make_backend(opened.connection.release()) : nullptr;
}

}  // namespace x11

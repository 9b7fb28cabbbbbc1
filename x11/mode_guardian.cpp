#include "x11/mode_guardian.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/xf86vmode.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>

namespace x11 {

namespace {

// One byte each way on a socket pair. The program's end closing without `released` is the
// signal that the program died without restoring the display.
constexpr char guarding = 'G';
constexpr char not_needed = 'N';
constexpr char released = 'D';

int program_end = -1;
pid_t guardian_pid = -1;

struct desktop_mode {
    XF86VidModeModeInfo mode{};
    int viewport_x = 0;
    int viewport_y = 0;
};

bool same_timings(const XF86VidModeModeInfo &a, const XF86VidModeModeLine &b, int dotclock) {
    return static_cast<int>(a.dotclock) == dotclock && a.hdisplay == b.hdisplay &&
           a.hsyncstart == b.hsyncstart && a.hsyncend == b.hsyncend && a.htotal == b.htotal &&
           a.vdisplay == b.vdisplay && a.vsyncstart == b.vsyncstart && a.vsyncend == b.vsyncend &&
           a.vtotal == b.vtotal && a.flags == b.flags;
}

bool note_desktop_mode(Display *display, int screen, desktop_mode &desktop) {
    int event_base = 0;
    int error_base = 0;
    if (XF86VidModeQueryExtension(display, &event_base, &error_base) == 0) {
        return false;
    }
    int count = 0;
    XF86VidModeModeInfo **modes = nullptr;
    // The first mode in the list is the one in use.
    if (XF86VidModeGetAllModeLines(display, screen, &count, &modes) == 0 || count < 1) {
        return false;
    }
    desktop.mode = *modes[0];
    desktop.mode.privsize = 0;
    desktop.mode.c_private = nullptr;
    XFree(modes);
    XF86VidModeGetViewPort(display, screen, &desktop.viewport_x, &desktop.viewport_y);
    return true;
}

void restore_desktop_mode(Display *display, int screen, desktop_mode &desktop) {
    int dotclock = 0;
    XF86VidModeModeLine current{};
    if (XF86VidModeGetModeLine(display, screen, &dotclock, &current) == 0) {
        return;
    }
    if (current.privsize > 0) {
        XFree(current.c_private);
    }
    if (!same_timings(desktop.mode, current, dotclock)) {
        XF86VidModeSwitchToMode(display, screen, &desktop.mode);
    }
    int x = 0;
    int y = 0;
    XF86VidModeGetViewPort(display, screen, &x, &y);
    if (x != desktop.viewport_x || y != desktop.viewport_y) {
        XF86VidModeSetViewPort(display, screen, desktop.viewport_x, desktop.viewport_y);
    }
    XSync(display, False);
}

// A server that has gone away has no mode to restore.
int leave_quietly(Display * /*display*/) { _exit(0); }

void tell(int fd, char what) {
    while (write(fd, &what, 1) < 0 && errno == EINTR) {
    }
}

// Blocks until the program says it is done or its end of the socket closes.
bool program_released_display(int fd) {
    for (;;) {
        char byte = 0;
        const ssize_t got = read(fd, &byte, 1);
        if (got == 1 && byte == released) {
            return true;
        }
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return false;
        }
    }
}

[[noreturn]] void guard(int fd) {
    // Its own process group, so that Ctrl+C at a terminal reaches only the program, which
    // restores the display itself; the guardian follows it out.
    setpgid(0, 0);
    const int quiet = open("/dev/null", O_RDWR);
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        dup2(quiet, standard);
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    XSetIOErrorHandler(leave_quietly);

    Display *display = XOpenDisplay(nullptr);
    desktop_mode desktop;
    if (display == nullptr || !note_desktop_mode(display, DefaultScreen(display), desktop)) {
        tell(fd, not_needed);
        _exit(0);
    }
    tell(fd, guarding);
    if (!program_released_display(fd)) {
        restore_desktop_mode(display, DefaultScreen(display), desktop);
    }
    _exit(0);
}

}  // namespace

void start_mode_guardian() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        // Nothing else the program holds belongs in the guardian.
        dup2(ends[1], 3);
        close_range(4, ~0U, 0);
        guard(3);
    }
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return;
    }
    program_end = ends[0];
    guardian_pid = pid;
}

namespace {

// The guardian's first word, or 0 if it says nothing within `patience`; signals do not cut the
// wait short.
char first_answer(int fd, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready = {fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        char answer = 0;
        ssize_t got = -1;
        while (polled == 1 && (got = read(fd, &answer, 1)) < 0 && errno == EINTR) {
        }
        return got == 1 ? answer : '\0';
    }
}

}  // namespace

void wait_for_mode_guardian() {
    if (program_end < 0) {
        return;
    }
    // A guardian that cannot reach the server in this time is no help anyway.
    const char answer = first_answer(program_end, std::chrono::milliseconds(2000));
    if (answer == guarding) {
        return;
    }
    // Not needed here (no mode switching on this server), or too slow to trust: a guardian
    // that noted the mode late could put the desktop's mode back while the demo runs.
    if (answer != not_needed) {
        kill(guardian_pid, SIGKILL);
    }
    while (waitpid(guardian_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(program_end);
    program_end = -1;
}

void dismiss_mode_guardian() {
    if (program_end < 0) {
        return;
    }
    tell(program_end, released);
    close(program_end);
    program_end = -1;
}

}  // namespace x11

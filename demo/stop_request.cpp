#include "demo/stop_request.h"

#include <allegro.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace {

volatile std::sig_atomic_t caught_signal = 0;
std::atomic<bool> close_clicked{false};
int wake_pipe[2] = {-1, -1};

void wake() {
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        // A full pipe is already readable, which is all the wait needs.
        [[maybe_unused]] const ssize_t written = write(wake_pipe[1], &byte, 1);
    }
}

void on_signal(int signal_number) {
    caught_signal = signal_number;
    wake();
}

// The library ends the program on Ctrl+Alt+End by sending it SIGTERM; Ctrl+Alt with the grey
// Delete key is meant to do the same, and this does it by the same road.
void on_scancode(int scancode) {
    // A release comes with the top bit set, so only the press matches.
    const int held = key_shifts;
    if (scancode == KEY_DEL && (held & KB_CTRL_FLAG) != 0 && (held & KB_ALT_FLAG) != 0) {
        kill(getpid(), SIGTERM);
    }
}

void on_close_button() {
    close_clicked = true;
    wake();
}

}  // namespace

bool install_stop_handlers() {
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
    set_close_button_callback(on_close_button);
    keyboard_lowlevel_callback = on_scancode;
    return true;
}

int stop_wake_fd() { return wake_pipe[0]; }

int stop_signal() { return caught_signal; }

bool close_requested() { return close_clicked; }

bool stop_requested() { return caught_signal != 0 || close_clicked; }

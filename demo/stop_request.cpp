#include "demo/stop_request.h"

#include <allegro.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace {

// Every signal whose default action ends the process, but for the crash signals below and the
// ones nobody can catch.
constexpr std::initializer_list<int> stop_signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1,
                                                     SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF,
                                                     SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,    SIGSYS};

// A crash cannot be carried on from; the process ends at once by the same signal. The display
// needs nothing back: the monitor's mode is never changed.
constexpr std::initializer_list<int> crash_signals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

volatile std::sig_atomic_t caught_signal = 0;
std::atomic<bool> close_clicked{false};
int wake_pipe[2] = {-1, -1};

sigset_t signal_set(std::initializer_list<int> a, std::initializer_list<int> b = {}) {
    sigset_t set;
    sigemptyset(&set);
    for (const auto list : {a, b}) {
        for (const int signal_number : list) {
            sigaddset(&set, signal_number);
        }
    }
    return set;
}

void wake() {
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        // A full pipe is already readable, which is all the wait needs.
        [[maybe_unused]] const ssize_t written = write(wake_pipe[1], &byte, 1);
    }
}

void on_stop_signal(int signal_number) {
    if (caught_signal == 0) {
        caught_signal = signal_number;
    }
    const int saved_errno = errno;
    wake();
    errno = saved_errno;
}

void on_crash_signal(int signal_number) {
    // The handler was reset on entry, and the signal is not blocked inside it.
    raise(signal_number);
}

void on_close_button() {
    close_clicked = true;
    wake();
}

void catch_signals(std::initializer_list<int> signals, void (*handler)(int), int flags) {
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigfillset(&action.sa_mask);
    for (const int signal_number : signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace

void hold_stop_signals() {
    const sigset_t held = signal_set(stop_signals, crash_signals);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

int install_stop_handlers() {
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return errno;
    }
    catch_signals(stop_signals, on_stop_signal, SA_RESTART);
    catch_signals(crash_signals, on_crash_signal, static_cast<int>(SA_RESETHAND | SA_NODEFER));
    set_close_button_callback(on_close_button);
    const sigset_t held = signal_set(stop_signals, crash_signals);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    return 0;
}

int stop_wake_fd() { return wake_pipe[0]; }

bool stop_requested() { return caught_signal != 0 || close_clicked; }

void hold_stop_signals_for_shutdown() {
    const sigset_t held = signal_set(stop_signals);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

void end_by_stop_signal() {
    int signal_number = caught_signal;
    if (signal_number == 0) {
        sigset_t pending;
        sigpending(&pending);
        for (const int candidate : stop_signals) {
            if (sigismember(&pending, candidate) == 1) {
                signal_number = candidate;
                break;
            }
        }
    }
    if (signal_number == 0) {
        return;
    }
    std::signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    // A signal noted by the handler is no longer pending; send it again.
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    // Not reached: the default action of every stop signal ends the process.
    _exit(128 + signal_number);
}

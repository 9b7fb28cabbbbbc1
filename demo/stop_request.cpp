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

// How long a shutdown that a stop signal asked for may take.
constexpr long shutdown_allowance_ns = 500'000'000;

volatile std::sig_atomic_t caught_signal = 0;
std::atomic<bool> close_clicked{false};
int wake_pipe[2] = {-1, -1};
timer_t shutdown_timer{};
// Its own signal, which nothing else sends.
const int overdue_signal = SIGRTMIN;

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
    const int saved_errno = errno;
    if (caught_signal == 0) {
        caught_signal = signal_number;
        const itimerspec once = {{0, 0}, {0, shutdown_allowance_ns}};
        timer_settime(shutdown_timer, 0, &once, nullptr);
    }
    wake();
    errno = saved_errno;
}

// Ends the process as `signal_number`'s default action would. Safe in a signal handler.
[[noreturn]] void end_by(int signal_number) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(signal_number, &action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    // A signal noted by the handler is no longer pending; send it again.
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    // Not reached: the default action of every stop signal ends the process.
    _exit(128 + signal_number);
}

// The shutdown has not finished in time, most likely stuck on a window system that no longer
// answers: end now, by the signal that asked for the stop.
void on_shutdown_overdue(int /*signal_number*/) { end_by(caught_signal); }

void on_crash_signal(int signal_number) {
    // The handler was reset on entry, and the signal is not blocked inside it.
    raise(signal_number);
}

void on_close_button() {
    close_clicked = true;
    wake();
}

// A signal ignored when the program was started stays ignored, as whoever started it asked:
// nohup's SIGHUP, and SIGINT and SIGQUIT for a job a shell put in the background.
bool ignored_from_the_start(int signal_number) {
    struct sigaction current = {};
    return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void catch_signals(std::initializer_list<int> signals, void (*handler)(int), int flags,
                   bool keep_ignored = false) {
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigfillset(&action.sa_mask);
    for (const int signal_number : signals) {
        if (!keep_ignored || !ignored_from_the_start(signal_number)) {
            sigaction(signal_number, &action, nullptr);
        }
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
    sigevent overdue = {};
    overdue.sigev_notify = SIGEV_SIGNAL;
    overdue.sigev_signo = overdue_signal;
    if (timer_create(CLOCK_MONOTONIC, &overdue, &shutdown_timer) != 0) {
        return errno;
    }
    catch_signals({overdue_signal}, on_shutdown_overdue, 0);
    catch_signals(stop_signals, on_stop_signal, SA_RESTART, true);
    catch_signals(crash_signals, on_crash_signal, static_cast<int>(SA_RESETHAND | SA_NODEFER));
    const sigset_t held = signal_set(stop_signals, crash_signals);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    return 0;
}

void catch_close_button() { set_close_button_callback(on_close_button); }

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
    end_by(signal_number);
}

#include "session_bus/screen_saver.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>

namespace session_bus {

namespace {

constexpr const char *service = "org.freedesktop.ScreenSaver";
constexpr const char *interface = "org.freedesktop.ScreenSaver";
// GNOME, Xfce and KDE serve it at the first; KDE's older versions at the second alone.
constexpr std::array<const char *, 2> object_paths = {"/org/freedesktop/ScreenSaver",
                                                      "/ScreenSaver"};
constexpr const char *application_name = "palcycle";
constexpr const char *reason = "a palette-cycling demo is shown";

// From the moment the program lets go, how long an answer still awaited and the release may
// take on the bus: a service that has stopped answering cannot hold up the end by more.
constexpr std::uint64_t release_allowance_us = 100'000;
// How long the program waits for that, a little longer.
constexpr std::chrono::milliseconds release_wait{150};

std::uint64_t now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
}

constexpr std::uint64_t no_deadline = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Shared by the program and the thread that speaks to the bus: whichever lets go last frees
// it, since the program stops waiting for a thread held up on the bus. One file descriptor
// for the run, and the bus's own while it is spoken to.
struct screen_saver_inhibitor::asking {
    int stop_fd = -1;  // readable once the program lets go
    std::mutex finishing;
    std::condition_variable finished_changed;
    bool finished = false;  // the thread is done with the bus
    std::atomic<int> holders{1};

    // The thread's alone.
    sd_bus *bus = nullptr;
    std::size_t path = 0;
    bool answer_awaited = false;
    bool inhibited = false;
    std::uint32_t cookie = 0;
    bool stop_asked = false;

    ~asking() {
        if (stop_fd >= 0) {
            ::close(stop_fd);
        }
    }
};

namespace {

using asking = screen_saver_inhibitor::asking;

void let_go(asking *state) {
    if (state->holders.fetch_sub(1) == 1) {
        delete state;
    }
}

void ask_at_path(asking &state);

// The service's answer to Inhibit: its cookie, or that it is not there, or not at this path.
int on_inhibit_answer(sd_bus_message *answer, void *data, sd_bus_error *) {
    asking &state = *static_cast<asking *>(data);
    state.answer_awaited = false;
    if (sd_bus_message_is_method_error(answer, nullptr) != 0) {
        const sd_bus_error *error = sd_bus_message_get_error(answer);
        const bool elsewhere =
            sd_bus_error_has_names(error, SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_METHOD,
                                   SD_BUS_ERROR_UNKNOWN_INTERFACE) != 0;
        if (elsewhere && !state.stop_asked && ++state.path < object_paths.size()) {
            ask_at_path(state);
        }
        return 0;
    }
    std::uint32_t cookie = 0;
    if (sd_bus_message_read(answer, "u", &cookie) > 0) {
        state.cookie = cookie;
        state.inhibited = true;
    }
    return 0;
}

void ask_at_path(asking &state) {
    // The answer's slot belongs to the bus, and goes with it.
    state.answer_awaited =
        sd_bus_call_method_async(state.bus, nullptr, service, object_paths[state.path], interface,
                                 "Inhibit", on_inhibit_answer, &state, "ss", application_name,
                                 reason) >= 0;
}

// No answer is wanted: the connection's end releases the inhibition all the same.
void release_inhibition(asking &state) {
    sd_bus_call_method_async(state.bus, nullptr, service, object_paths[state.path], interface,
                             "UnInhibit", nullptr, nullptr, "u", state.cookie);
    state.inhibited = false;
}

// From now until `until`, for poll: in milliseconds, rounded up; -1 for no end.
int poll_timeout_until(std::uint64_t until) {
    if (until == no_deadline) {
        return -1;
    }
    const std::uint64_t now = now_us();
    return until <= now
               ? 0
               : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
}

enum class served { going_on, finished };

// Handles what the bus has for the program, then waits for more, for the program to let go or
// for `deadline` (CLOCK_MONOTONIC microseconds).
served serve(asking &state, std::uint64_t deadline) {
    int processed = 0;
    while ((processed = sd_bus_process(state.bus, nullptr)) > 0) {
    }
    if (processed < 0) {
        return served::finished;  // the bus has gone, and the inhibition with it
    }
    const int events = sd_bus_get_events(state.bus);
    if (events < 0) {
        return served::finished;
    }
    std::uint64_t until = deadline;
    if (std::uint64_t bus_timeout = 0; sd_bus_get_timeout(state.bus, &bus_timeout) >= 0) {
        until = std::min(until, bus_timeout);
    }
    std::array<pollfd, 2> watched = {
        {{sd_bus_get_fd(state.bus), static_cast<short>(events), 0}, {state.stop_fd, POLLIN, 0}}};
    if (poll(watched.data(), state.stop_asked ? 1 : 2, poll_timeout_until(until)) < 0 &&
        errno != EINTR) {
        return served::finished;
    }
    if (!state.stop_asked && (watched[1].revents & POLLIN) != 0) {
        state.stop_asked = true;
    }
    return served::going_on;
}

void speak_to_bus(asking &state) {
    if (sd_bus_open_user(&state.bus) < 0) {
        state.bus = nullptr;
        return;  // no session bus
    }
    ask_at_path(state);
    while (!state.stop_asked) {
        if (!state.answer_awaited && !state.inhibited) {
            return;  // nobody to ask, or a refusal: nothing to hold on to
        }
        if (serve(state, no_deadline) == served::finished) {
            return;
        }
    }
    const std::uint64_t deadline = now_us() + release_allowance_us;
    while (state.answer_awaited && now_us() < deadline) {
        if (serve(state, deadline) == served::finished) {
            return;
        }
    }
    if (state.inhibited) {
        release_inhibition(state);
    }
    while ((sd_bus_get_events(state.bus) & POLLOUT) != 0 && now_us() < deadline) {
        if (serve(state, deadline) == served::finished) {
            return;
        }
    }
}

void *on_bus_thread(void *data) {
    auto *state = static_cast<asking *>(data);
    speak_to_bus(*state);
    if (state->bus != nullptr) {
        // Closed without flushing: whatever could not be sent in time is not waited for.
        sd_bus_close(state->bus);
        sd_bus_unref(state->bus);
        state->bus = nullptr;
    }
    {
        const std::lock_guard<std::mutex> lock(state->finishing);
        state->finished = true;
        state->finished_changed.notify_all();
    }
    let_go(state);
    return nullptr;
}

// With every signal held, so that the program's handlers run on its main thread.
bool start_bus_thread(asking &state) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, std::size_t{1} << 20);
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    state.holders = 2;
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, on_bus_thread, &state) == 0;
    if (!started) {
        state.holders = 1;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

// Any failure here, memory or threads, means only that the screen saver is not asked.
void screen_saver_inhibitor::ask() {
    if (asking_ != nullptr) {
        return;
    }
    auto *state = new (std::nothrow) asking;
    if (state == nullptr) {
        return;
    }
    state->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stop_fd < 0 || !start_bus_thread(*state)) {
        let_go(state);
        return;
    }
    asking_ = state;
}

void screen_saver_inhibitor::release() {
    if (asking_ == nullptr) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(asking_->stop_fd, &one, sizeof one);
    {
        std::unique_lock<std::mutex> lock(asking_->finishing);
        asking_->finished_changed.wait_for(lock, release_wait,
                                           [this] { return asking_->finished; });
    }
    let_go(asking_);
    asking_ = nullptr;
}

}  // namespace session_bus

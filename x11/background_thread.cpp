/*
 * Runs the library's registered callbacks every 10 ms on one worker thread that sleeps between
 * ticks. The library reaches it through a table of functions: start creates the worker, which
 * sleeps to an absolute time and then calls each filled slot, and stop ends and joins it. One lock
 * guards the slots and the count of interrupt disables, and a pass over the callbacks waits until
 * that count is zero.
 */
#include "x11/background_thread.h"

// clang-format off
#include <allegro.h>
#include <allegro/internal/aintern.h>
#include <allegro/platform/aintunix.h>
// clang-format on
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <atomic>

namespace x11 {

namespace {

constexpr long tick_ns = 10'000'000;
// After a stall, run at most one tick to catch up rather than a burst.
constexpr long most_behind_ns = 2 * tick_ns;

std::array<bg_func, 16> callbacks{};
pthread_mutex_t callbacks_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t interrupts_enabled = PTHREAD_COND_INITIALIZER;
// Changed only under the lock, so the worker cannot miss the last enable between its test and its
// wait; atomic for the one reader that takes no lock.
std::atomic<int> interrupts_off{0};
pthread_t worker;
std::atomic<bool> running{false};

long long to_ns(const timespec &t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

timespec from_ns(long long ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return to_ns(t);
}

// Holds the lock through the whole pass, so unregistering a callback or disabling interrupts from
// another thread returns only when no callback is running.
void run_callbacks() {
    pthread_mutex_lock(&callbacks_lock);
    while (interrupts_off > 0) {
        pthread_cond_wait(&interrupts_enabled, &callbacks_lock);
    }
    for (const bg_func f : callbacks) {
        if (f != nullptr) {
            f(1);
        }
    }
    pthread_mutex_unlock(&callbacks_lock);
}

void *tick_loop(void * /*unused*/) {
    // Signals belong to the main thread, where the program handles them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    long long next = now_ns();
    while (running) {
        next += tick_ns;
        const long long now = now_ns();
        // With next at 110 ms and now at 150, the lag of 40 exceeds 20, so next becomes 150 and
        // the missed ticks are dropped.
        if (now - next > most_behind_ns) {
            next = now;
        }
        const timespec wake = from_ns(next);
        // The wake time is absolute, so sleeping again after an interruption does not lengthen the
        // tick.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0) {
        }
        run_callbacks();
    }
    return nullptr;
}

int start() {
    // Set before the thread exists, or its loop could see false and end at once.
    running = true;
    if (pthread_create(&worker, nullptr, tick_loop, nullptr) != 0) {
        running = false;
        return -1;
    }
    return 0;
}

void stop() {
    if (running.exchange(false)) {
        pthread_join(worker, nullptr);
    }
}

// Returns -1 when all 16 slots are taken.
int register_callback(bg_func f) {
    pthread_mutex_lock(&callbacks_lock);
    int result = -1;
    for (bg_func &slot : callbacks) {
        if (slot == nullptr) {
            slot = f;
            result = 0;
            break;
        }
    }
    pthread_mutex_unlock(&callbacks_lock);
    return result;
}

int unregister_callback(bg_func f) {
    pthread_mutex_lock(&callbacks_lock);
    for (bg_func &slot : callbacks) {
        if (slot == f) {
            slot = nullptr;
        }
    }
    pthread_mutex_unlock(&callbacks_lock);
    return 0;
}

void enable_interrupts() {
    pthread_mutex_lock(&callbacks_lock);
    // Disables nest: after two, only the second enable wakes the worker.
    if (--interrupts_off == 0) {
        pthread_cond_signal(&interrupts_enabled);
    }
    pthread_mutex_unlock(&callbacks_lock);
}

void disable_interrupts() {
    pthread_mutex_lock(&callbacks_lock);
    ++interrupts_off;
    pthread_mutex_unlock(&callbacks_lock);
}

// Read without the lock: the library may ask from inside a callback, which holds it.
int interrupts_disabled() { return interrupts_off; }

}  // namespace

void use_quiet_background_thread() {
    // The library picks this manager while it starts; replacing its entries keeps the choice.
    _bg_man_pthreads = {1,
                        start,
                        stop,
                        register_callback,
                        unregister_callback,
                        enable_interrupts,
                        disable_interrupts,
                        interrupts_disabled};
}

}  // namespace x11

#include "x11/background_duties.h"

#if PALCYCLE_LIBRARY_INTERNALS

// clang-format off
#include <allegro.h>
#include <xalleg.h>
// clang-format on
#include <X11/Xlib-xcb.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>

// Xlib's own way to add a request to its buffer, as its extensions do (from <X11/Xlibint.h>,
// whose min and max macros would break the standard library's headers).
extern "C" void *_XGetRequest(  // NOLINT(bugprone-reserved-identifier): Xlib's own name
    Display *dpy, unsigned char type, std::size_t len);

namespace x11 {

namespace {

// The library registers its functions while it starts and removes them as it ends, both on the
// main thread; the lock only keeps the table whole should that ever change.
std::array<bg_func, 16> duties{};
pthread_mutex_t duties_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> interrupts_off{0};
std::atomic<bool> started{false};

std::array<bg_func, 16> registered_duties() {
    pthread_mutex_lock(&duties_lock);
    const std::array<bg_func, 16> copy = duties;
    pthread_mutex_unlock(&duties_lock);
    return copy;
}

int start() {
    started = true;
    return 0;
}

void stop() { started = false; }

int register_duty(bg_func f) {
    pthread_mutex_lock(&duties_lock);
    int result = -1;
    for (bg_func &slot : duties) {
        if (slot == nullptr) {
            slot = f;
            result = 0;
            break;
        }
    }
    pthread_mutex_unlock(&duties_lock);
    return result;
}

int unregister_duty(bg_func f) {
    pthread_mutex_lock(&duties_lock);
    for (bg_func &slot : duties) {
        if (slot == f) {
            slot = nullptr;
        }
    }
    pthread_mutex_unlock(&duties_lock);
    return 0;
}

void enable_interrupts() { --interrupts_off; }

void disable_interrupts() { ++interrupts_off; }

int interrupts_disabled() { return interrupts_off; }

// The library's XLOCK and XUNLOCK, which every use of its X connection takes, spelt without the
// increment of a volatile that C++20 deprecates; the count changes only under the lock.
void lock_library() {
    if (_xwin.mutex != nullptr) {
        _unix_lock_mutex(_xwin.mutex);
    }
    _xwin.lock_count = _xwin.lock_count + 1;
}

void unlock_library() {
    _xwin.lock_count = _xwin.lock_count - 1;
    if (_xwin.mutex != nullptr) {
        _unix_unlock_mutex(_xwin.mutex);
    }
}

// While the library has interrupts off its duties cannot run, so there is nothing to watch for.
bool duties_can_run() { return started && interrupts_off == 0 && _xwin.display != nullptr; }

}  // namespace

void take_over_background_duties() {
    // The library picks this manager while it starts; replacing its entries keeps the choice.
    // It still reports itself as threaded, so that the library makes the lock that its X code
    // and this file's Xlib calls share.
    _bg_man_pthreads = {1,
                        start,
                        stop,
                        register_duty,
                        unregister_duty,
                        enable_interrupts,
                        disable_interrupts,
                        interrupts_disabled};
}

xcb_connection_t *library_xcb_connection() {
    if (!started || _xwin.display == nullptr) {
        return nullptr;
    }
    return XGetXCBConnection(_xwin.display);
}

library_connection_lock::library_connection_lock() { lock_library(); }

library_connection_lock::~library_connection_lock() { unlock_library(); }

void send_after_library_requests(const void *request, std::size_t length) {
    if (_xwin.display == nullptr) {
        return;
    }
    lock_library();
    // Xlib counts the request and sizes it; the bytes, header and all, are the caller's.
    const auto *bytes = static_cast<const unsigned char *>(request);
    void *slot = _XGetRequest(_xwin.display, bytes[0], length);
    std::memcpy(slot, bytes, length);
    XFlush(_xwin.display);
    unlock_library();
}

bool read_library_connection() {
    if (_xwin.display == nullptr) {
        return false;
    }
    lock_library();
    XFlush(_xwin.display);
    const bool queued = XEventsQueued(_xwin.display, QueuedAfterReading) > 0;
    unlock_library();
    return queued && duties_can_run();
}

void run_background_duties() {
    // The library's duties were written for its own thread, and take the locks they need.
    if (!started || interrupts_off > 0) {
        return;
    }
    for (const bg_func f : registered_duties()) {
        if (f != nullptr) {
            f(1);
        }
    }
}

}  // namespace x11

#else  // The installed library is not one this file was written for: it keeps its own thread.

namespace x11 {

void take_over_background_duties() {}
xcb_connection_t *library_xcb_connection() { return nullptr; }
library_connection_lock::library_connection_lock() = default;
library_connection_lock::~library_connection_lock() = default;
void send_after_library_requests(const void * /*request*/, std::size_t /*length*/) {}
bool read_library_connection() { return false; }
void run_background_duties() {}

}  // namespace x11

#endif

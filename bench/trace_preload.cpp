// Preloaded into a program by the benchmark (LD_PRELOAD): times each palette load and each
// presentation, notes the first picture the X server reports shown and when a key reaches the
// key buffer, then hands every call on unchanged. Each hook is a call the program makes through
// its PLT: set_palette_range from the library's set_palette, simulate_keypress from the
// program's keyboard driver, and the Present requests and event reads from its presenter.
#include <allegro.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/present.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <ctime>

#include "trace_log.h"

namespace {

// Any failure gives null, on which the hooks record nothing and only pass their calls on. The file
// must already have its full size, since touching a mapped page past its end raises SIGBUS.
trace::log *open_log() {
    const char *path = std::getenv(trace::file_variable);
    if (path == nullptr) {
        return nullptr;
    }
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    void *mapped = mmap(nullptr, sizeof(trace::log), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<trace::log *>(mapped);
}

// The file is opened on first use and the result kept, null included, so a failed open is not
// tried again.
trace::log *the_log() {
    static trace::log *const log = open_log();
    return log;
}

// Processes on one machine share this clock, so the benchmark can set these times against its own.
// 2 s and 5 ns give 2,000,000,005.
std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// RTLD_NEXT searches the libraries after this one; a plain lookup could find the hook itself,
// which would then call itself without end. Each hook keeps the result in a static, so its lookup
// runs once.
template <typename F>
F next_definition(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Keeps only the first picture: a non-zero first_shown_ust ends the work at once. The kind check
// matters because xcb_present_notify_msc requests are answered with CompleteNotify events too, and
// those show no picture.
void note_first_shown(const xcb_generic_event_t *event) {
    trace::log *log = the_log();
    if (event == nullptr || log == nullptr || log->first_shown_ust != 0) {
        return;
    }
    const auto *generic = reinterpret_cast<const xcb_ge_generic_event_t *>(event);
    if (generic->event_type != XCB_PRESENT_EVENT_COMPLETE_NOTIFY) {
        return;
    }
    const auto *complete = reinterpret_cast<const xcb_present_complete_notify_event_t *>(event);
    if (complete->kind == XCB_PRESENT_COMPLETE_KIND_PIXMAP) {
        log->first_shown_ust = complete->ust;
    }
}

}  // namespace

extern "C" {

void set_palette_range(AL_CONST PALETTE p, int from, int to, int retracesync) {
    static const auto real =
        next_definition<void (*)(AL_CONST PALETTE, int, int, int)>("set_palette_range");
    // The real call comes first, because it may wait for the retrace and the time wanted is that
    // of its return.
    real(p, from, to, retracesync);
    if (trace::log *log = the_log()) {
        log->palette_loads.add(now_ns());
    }
}

void simulate_keypress(int keycode) {
    static const auto real = next_definition<void (*)(int)>("simulate_keypress");
    // Stamped before the key is handed on, so the program's reaction to it cannot come earlier
    // than the recorded time.
    if (trace::log *log = the_log()) {
        log->key_seen_ns = now_ns();
    }
    real(keycode);
}

xcb_void_cookie_t xcb_present_pixmap(xcb_connection_t *c, xcb_window_t window, xcb_pixmap_t pixmap,
                                     uint32_t serial, xcb_xfixes_region_t valid,
                                     xcb_xfixes_region_t update, int16_t x_off, int16_t y_off,
                                     xcb_randr_crtc_t target_crtc, xcb_sync_fence_t wait_fence,
                                     xcb_sync_fence_t idle_fence, uint32_t options,
                                     uint64_t target_msc, uint64_t divisor, uint64_t remainder,
                                     uint32_t notifies_len, const xcb_present_notify_t *notifies) {
    static const auto real = next_definition<decltype(&xcb_present_pixmap)>("xcb_present_pixmap");
    if (trace::log *log = the_log()) {
        log->presentations.add(now_ns());
    }
    return real(c, window, pixmap, serial, valid, update, x_off, y_off, target_crtc, wait_fence,
                idle_fence, options, target_msc, divisor, remainder, notifies_len, notifies);
}

xcb_void_cookie_t xcb_present_notify_msc(xcb_connection_t *c, xcb_window_t window, uint32_t serial,
                                         uint64_t target_msc, uint64_t divisor,
                                         uint64_t remainder) {
    static const auto real =
        next_definition<decltype(&xcb_present_notify_msc)>("xcb_present_notify_msc");
    if (trace::log *log = the_log()) {
        ++log->notifications;
    }
    return real(c, window, serial, target_msc, divisor, remainder);
}

xcb_generic_event_t *xcb_poll_for_special_event(xcb_connection_t *c, xcb_special_event_t *se) {
    static const auto real =
        next_definition<decltype(&xcb_poll_for_special_event)>("xcb_poll_for_special_event");
    xcb_generic_event_t *event = real(c, se);
    // event is null when nothing is queued, which note_first_shown accepts. The event goes back
    // untouched for the caller to free.
    note_first_shown(event);
    return event;
}

xcb_generic_event_t *xcb_wait_for_special_event(xcb_connection_t *c, xcb_special_event_t *se) {
    static const auto real =
        next_definition<decltype(&xcb_wait_for_special_event)>("xcb_wait_for_special_event");
    xcb_generic_event_t *event = real(c, se);
    note_first_shown(event);
    return event;
}
}

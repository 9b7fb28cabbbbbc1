// Preloaded into the real program by the benchmark (LD_PRELOAD): counts and times each palette
// load, counts the library's screen puts, and notes when a key is first seen, then hands every
// call on to the library unchanged.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <allegro.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "trace_log.h"

namespace {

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
    close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<trace::log *>(mapped);
}

trace::log *the_log() {
    static trace::log *const log = open_log();
    return log;
}

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

template <typename F>
F next_definition(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void set_palette_range(AL_CONST PALETTE p, int from, int to, int retracesync) {
    static const auto real =
        next_definition<void (*)(AL_CONST PALETTE, int, int, int)>("set_palette_range");
    real(p, from, to, retracesync);
    if (trace::log *log = the_log()) {
        const std::uint64_t n = log->palette_loads.fetch_add(1);
        log->load_ns[n % trace::log::capacity] = now_ns();
    }
}

int keypressed() {
    static const auto real = next_definition<int (*)()>("keypressed");
    static bool was_pressed = false;
    const int pressed = real();
    trace::log *log = the_log();
    if (pressed != 0 && !was_pressed && log != nullptr) {
        log->key_seen_ns = now_ns();
    }
    was_pressed = pressed != 0;
    return pressed;
}

Bool XShmPutImage(Display *display, Drawable d, GC gc, XImage *image, int src_x, int src_y,
                  int dst_x, int dst_y, unsigned int width, unsigned int height, Bool send_event) {
    static const auto real =
        next_definition<Bool (*)(Display *, Drawable, GC, XImage *, int, int, int, int,
                                 unsigned int, unsigned int, Bool)>("XShmPutImage");
    if (trace::log *log = the_log()) {
        ++log->screen_puts;
    }
    return real(display, d, gc, image, src_x, src_y, dst_x, dst_y, width, height, send_event);
}
}

/*
 * Keeps a small set of shared-memory buffers and hands a free one to the compositor for each
 * picture shown. fit_to must come first: it computes the picture's place and replaces the buffers.
 * After that, show converts into a buffer not marked held, attaches it and marks it held, and the
 * release listener clears the mark during event dispatch. Before calling show, the caller checks
 * both has_place and all_held.
 */
#include "wayland/presenter.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "display/messages.h"
#include "display/scale_setting.h"

namespace wayland {

namespace {

[[noreturn]] void exit_no_buffers(int error) {
    if (error == ENOMEM) {
        display::exit_out_of_memory();
    }
    display::say("cannot make the picture's buffers", display::description(error));
    _exit(EXIT_FAILURE);
}

}  // namespace

struct presenter::listeners {
    static const wl_buffer_listener for_buffer;
};

// The data pointer is the address of an element of buffers_, which stays valid because the
// presenter can be neither copied nor moved.
const wl_buffer_listener presenter::listeners::for_buffer = {
    .release = [](void *data, wl_buffer *) { static_cast<buffer *>(data)->held = false; }};

void presenter::fit_to(wl_shm *shm, int device_width, int device_height, int picture_width,
                       int picture_height) {
    device_width_ = device_width;
    device_height_ = device_height;
    fit_ = display::fit_picture(device_width, device_height, picture_width, picture_height,
                                display::configured_scale().rule);
    // The compositor keeps what it holds of the old buffers until it is done with it.
    buffers_ = {};
    make_buffers(shm);
    full_damage_ = true;
}

std::size_t presenter::stride() const {
    return static_cast<std::size_t>(device_width_) * xrgb8888.bytes_per_pixel;
}

void presenter::make_buffers(wl_shm *shm) {
    // With no place for the picture the entries stay empty, so all_held is then false although
    // nothing can be shown.
    if (fit_.width == 0) {
        return;
    }
    // At 1920 x 1080 the stride is 7680 bytes and the size 8294400.
    const std::size_t size = stride() * static_cast<std::size_t>(device_height_);
    for (buffer &b : buffers_) {
        const owned_fd file(memfd_create("palcycle", MFD_CLOEXEC));
        if (file.get() < 0) {
            exit_no_buffers(errno);
        }
        // A new memfd has length zero, and touching mapped pages past a file's end raises SIGBUS,
        // so it is sized before it is mapped.
        if (ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
            exit_no_buffers(errno);
        }
        mapping memory(file.get(), size, mapping::access::read_write_shared);
        if (!memory) {
            exit_no_buffers(errno);
        }
        // A new file reads as zeros: black, all round the picture, for good.
        const owned<wl_shm_pool> pool(
            made(wl_shm_create_pool(shm, file.get(), static_cast<std::int32_t>(size))));
        b.proxy.reset(made(wl_shm_pool_create_buffer(pool.get(), 0, device_width_, device_height_,
                                                     static_cast<std::int32_t>(stride()),
                                                     WL_SHM_FORMAT_XRGB8888)));
        b.memory = std::move(memory);
        wl_buffer_add_listener(b.proxy.get(), &listeners::for_buffer, &b);
    }
}

bool presenter::all_held() const {
    return std::all_of(buffers_.begin(), buffers_.end(), [](const buffer &b) { return b.held; });
}

void presenter::show(wl_surface *surface, const display::source_picture &picture,
                     const display::pixel_table &table, bool something_drawn,
                     bool in_buffer_pixels) {
    buffer &free =
        *std::find_if(buffers_.begin(), buffers_.end(), [](const buffer &b) { return !b.held; });
    // A new buffer is black already: a blank screen in black needs no writing, which spares
    // the first frame faulting in the buffer's pages before the window can be mapped.
    if (free.written || something_drawn || table[0] != 0) {
        auto *const pixels = static_cast<std::uint8_t *>(free.memory.address());
        // With a stride of 7680 and the picture at x 240, y 60, the corner lies 460800 + 960 =
        // 461760 bytes in.
        std::uint8_t *corner = pixels + static_cast<std::size_t>(fit_.y) * stride() +
                               static_cast<std::size_t>(fit_.x) * xrgb8888.bytes_per_pixel;
        display::convert_picture(picture, table, fit_,
                                 {corner, stride(), xrgb8888.bytes_per_pixel, xrgb8888});
        free.written = true;
    }
    wl_surface_attach(surface, free.proxy.get(), 0, 0);
    // New buffers may change the black border too, so the first show after fit_to damages
    // everything. wl_surface_damage counts in surface units, which fit_ does not, hence the whole
    // surface there as well.
    if (full_damage_ || !in_buffer_pixels) {
        wl_surface_damage(surface, 0, 0, INT32_MAX, INT32_MAX);
    } else {
        wl_surface_damage_buffer(surface, fit_.x, fit_.y, fit_.width, fit_.height);
    }
    full_damage_ = false;
    free.held = true;
}

}  // namespace wayland

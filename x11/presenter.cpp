#include "x11/presenter.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/present.h>
#include <xcb/shm.h>

#include <algorithm>
#include <utility>

#include "display/messages.h"
#include "display/scale_setting.h"
#include "x11/connection.h"
#include "x11/xcb_owned.h"

namespace x11 {

namespace {

// Three, so that one can be converted while the server shows one and still holds the last.
constexpr std::size_t buffer_count = 3;

bool extension_present(xcb_connection_t *c, xcb_extension_t *extension) {
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, extension);
    return ext != nullptr && ext->present != 0;
}

}  // namespace

// The pixel layout of the screen's own visual, if it is a true-colour one.
std::optional<pixel_format> screen_pixel_format(const xcb_setup_t *setup,
                                                const xcb_screen_t *screen) {
    pixel_format format;
    format.depth = screen->root_depth;
    bool found_visual = false;
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem != 0;
         xcb_depth_next(&depths)) {
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem != 0;
             xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen->root_visual &&
                v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                format.layout.red_mask = v.data->red_mask;
                format.layout.green_mask = v.data->green_mask;
                format.layout.blue_mask = v.data->blue_mask;
                found_visual = true;
            }
        }
    }
    if (!found_visual) {
        return std::nullopt;
    }
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem != 0; xcb_format_next(&f)) {
        if (f.data->depth == format.depth) {
            format.layout.bytes_per_pixel = f.data->bits_per_pixel / 8;
            format.scanline_pad_bits = f.data->scanline_pad;
        }
    }
    const int bytes = format.layout.bytes_per_pixel;
    return bytes == 2 || bytes == 4 ? std::optional(format) : std::nullopt;
}

presenter::presenter(xcb_connection_t *connection, xcb_window_t parent, const pixel_format &format)
    : connection_(connection), window_(new_id(connection)), format_(format) {
    // 1x1 in the corner until fit_to gives it its place. Its exposures reach the program's
    // event handling like the parent's, and so does word of another program destroying it.
    const std::uint32_t values[] = {0, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, parent, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, window_);
    gc_ = new_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    check_shared_memory();
    select_present_events();
}

void presenter::detach_memory::operator()(std::uint8_t *memory) const { shmdt(memory); }

void presenter::unregister::operator()(xcb_special_event *events) const {
    xcb_unregister_for_special_event(connection, events);
}

void presenter::check_shared_memory() {
    if (!extension_present(connection_, &xcb_shm_id)) {
        return;
    }
    const auto version =
        await(connection_, xcb_shm_query_version_reply, xcb_shm_query_version(connection_));
    shared_pixmaps_ = version && version->shared_pixmaps != 0;
}

void presenter::select_present_events() {
    if (!extension_present(connection_, &xcb_present_id)) {
        return;
    }
    const auto version = await(connection_, xcb_present_query_version_reply,
                               xcb_present_query_version(connection_, XCB_PRESENT_MAJOR_VERSION,
                                                         XCB_PRESENT_MINOR_VERSION));
    if (!version) {
        return;
    }
    const std::uint32_t event_id = new_id(connection_);
    present_events_ = {
        xcb_register_for_special_xge(connection_, &xcb_present_id, event_id, nullptr),
        {connection_}};
    // The extension is there: only memory for the queue can be missing.
    if (!present_events_) {
        display::exit_out_of_memory();
    }
    xcb_present_select_input(
        connection_, event_id, window_,
        XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY | XCB_PRESENT_EVENT_MASK_IDLE_NOTIFY);
}

std::size_t presenter::stride() const {
    const auto pad_bytes = static_cast<std::size_t>(format_.scanline_pad_bits / 8);
    const std::size_t bytes = static_cast<std::size_t>(fit_.width) *
                              static_cast<std::size_t>(format_.layout.bytes_per_pixel);
    return (bytes + pad_bytes - 1) / pad_bytes * pad_bytes;
}

// A new segment of shared memory for the buffer, attached by the program and the server: false
// where either cannot.
bool presenter::share_memory(buffer &b, std::size_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        return false;
    }
    void *attached = shmat(id, nullptr, 0);
    mapped_memory memory(
        attached != reinterpret_cast<void *>(-1) ? static_cast<std::uint8_t *>(attached) : nullptr);
    const std::uint32_t segment = memory ? new_id(connection_) : 0;
    const bool server_attached = memory && server_attaches(segment, id);
    // Marked for removal now, the segment goes when both sides have let go of it.
    shmctl(id, IPC_RMID, nullptr);
    // A server on another machine cannot see our memory.
    if (!server_attached) {
        return false;
    }
    b.segment = segment;
    b.memory = memory.get();
    b.shared = std::move(memory);
    return true;
}

// False where the server refused the segment. The round trip before the check is bounded while
// the program starts, where xcb's own would not be; after a stop, which ends the program before
// anything is shown, the answer is not waited for.
bool presenter::server_attaches(std::uint32_t segment, int id) {
    const xcb_void_cookie_t attached =
        xcb_shm_attach_checked(connection_, segment, static_cast<std::uint32_t>(id), 0);
    return await_round_trip(connection_) && !own(xcb_request_check(connection_, attached));
}

bool presenter::make_buffer(buffer &b) {
    const std::size_t size = stride() * static_cast<std::size_t>(fit_.height);
    const auto width = static_cast<std::uint16_t>(fit_.width);
    const auto height = static_cast<std::uint16_t>(fit_.height);
    b.pixmap = new_id(connection_);
    if (shared_pixmaps_) {
        if (share_memory(b, size)) {
            xcb_shm_create_pixmap(connection_, b.pixmap, window_, width, height, format_.depth,
                                  b.segment, 0);
            return true;
        }
        shared_pixmaps_ = false;
    }
    b.local.assign(size, 0);
    b.memory = b.local.data();
    xcb_create_pixmap(connection_, format_.depth, b.pixmap, window_, width, height);
    return true;
}

void presenter::free_buffers() {
    for (buffer &b : buffers_) {
        xcb_free_pixmap(connection_, b.pixmap);
        if (b.segment != 0) {
            xcb_shm_detach(connection_, b.segment);
        }
    }
    // The program lets go of the shared memory with them.
    buffers_.clear();
}

void presenter::fit_to(int area_width, int area_height, int picture_width, int picture_height) {
    const display::picture_fit fit = display::fit_picture(
        area_width, area_height, picture_width, picture_height, display::configured_scale().rule);
    if (fit == fit_ && !buffers_.empty()) {
        return;
    }
    free_buffers();
    fit_ = fit;
    if (fit_.width == 0) {
        return;
    }
    const std::uint32_t geometry[] = {
        static_cast<std::uint32_t>(fit_.x), static_cast<std::uint32_t>(fit_.y),
        static_cast<std::uint32_t>(fit_.width), static_cast<std::uint32_t>(fit_.height)};
    xcb_configure_window(connection_, window_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         geometry);
    buffers_.resize(buffer_count);
    for (buffer &b : buffers_) {
        make_buffer(b);
    }
}

void presenter::send_pixels(const buffer &b) {
    // Without shared memory the pixels travel in requests, as many rows as one may carry.
    const std::size_t row = stride();
    const std::size_t limit = xcb_get_maximum_request_length(connection_) * 4u - 64u;
    const int rows_per_request = std::max(1, static_cast<int>(limit / row));
    for (int y = 0; y < fit_.height; y += rows_per_request) {
        const int rows = std::min(rows_per_request, fit_.height - y);
        xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, b.pixmap, gc_,
                      static_cast<std::uint16_t>(fit_.width), static_cast<std::uint16_t>(rows), 0,
                      static_cast<std::int16_t>(y), 0, format_.depth,
                      static_cast<std::uint32_t>(row * static_cast<std::size_t>(rows)),
                      b.memory + row * static_cast<std::size_t>(y));
    }
}

bool presenter::show(const display::source_picture &source, const display::pixel_table &table) {
    const auto free =
        std::find_if(buffers_.begin(), buffers_.end(), [](const buffer &b) { return !b.held; });
    if (free == buffers_.end()) {
        return buffers_.empty();
    }
    display::convert_picture(
        source, table, fit_,
        {free->memory, stride(), format_.layout.bytes_per_pixel, format_.layout});
    if (free->segment == 0) {
        send_pixels(*free);
    }
    if (!has_present()) {
        xcb_copy_area(connection_, free->pixmap, window_, gc_, 0, 0, 0, 0,
                      static_cast<std::uint16_t>(fit_.width),
                      static_cast<std::uint16_t>(fit_.height));
        return true;
    }
    free->held = true;
    // The first picture goes at once: before it the window shows only its black background,
    // and a server that keeps time by a clock of its own puts the next vertical blank up to a
    // frame and a half away. Scanned out as it is copied, it may be seen half over black for
    // that one refresh. Every later one, with divisor 1 and a target already passed, goes at
    // the next vertical blank after now.
    const bool first = committed_++ == 0;
    xcb_present_pixmap(connection_, window_, free->pixmap, ++serial_, 0, 0, 0, 0, 0, 0, 0,
                       first ? XCB_PRESENT_OPTION_ASYNC : XCB_PRESENT_OPTION_NONE, 0, first ? 0 : 1,
                       0, 0, nullptr);
    return true;
}

void presenter::notify_next_vblank() {
    xcb_present_notify_msc(connection_, window_, ++serial_, 0, 1, 0);
}

std::optional<presenter::completion> presenter::take_present_event(
    const xcb_generic_event_t *event) {
    const auto *generic = reinterpret_cast<const xcb_ge_generic_event_t *>(event);
    if (generic->event_type == XCB_PRESENT_EVENT_IDLE_NOTIFY) {
        const auto *idle = reinterpret_cast<const xcb_present_idle_notify_event_t *>(event);
        for (buffer &b : buffers_) {
            if (b.pixmap == idle->pixmap) {
                b.held = false;
            }
        }
        return std::nullopt;
    }
    if (generic->event_type != XCB_PRESENT_EVENT_COMPLETE_NOTIFY) {
        return std::nullopt;
    }
    const auto *complete = reinterpret_cast<const xcb_present_complete_notify_event_t *>(event);
    if (complete->kind == XCB_PRESENT_COMPLETE_KIND_PIXMAP) {
        if (complete->mode == XCB_PRESENT_COMPLETE_MODE_SKIP) {
            ++skipped_;
        } else {
            if (presented_++ == 0) {
                first_msc_ = complete->msc;
            }
            last_msc_ = complete->msc;
        }
    }
    return completion{complete->serial, complete->msc};
}

void presenter::fill_in(display::frame_figures &figures) const {
    figures.committed = committed_;
    figures.presented = presented_;
    figures.skipped = skipped_;
    // Each presentation is answered once, shown or skipped.
    figures.unanswered = committed_ - std::min(committed_, presented_ + skipped_);
    figures.first_sequence = first_msc_;
    figures.last_sequence = last_msc_;
}

}  // namespace x11

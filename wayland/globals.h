// The compositor's globals the program binds, and its outputs as they describe themselves:
// their modes, scales and refresh rates, and which of them the program's surface is on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pacing/frame_pacer.h"
#include "wayland/fractional_output.h"
#include "wayland/owned.h"

namespace wayland {

class globals;

struct output {
    globals *owner = nullptr;
    owned<wl_output> proxy;
    std::uint32_t name = 0;
    int scale = 1;
    int mode_width = 0;
    int mode_height = 0;
    int refresh_mhz = 0;
    int transform = 0;          // wl_output's, 0 for none
    owned<zxdg_output_v1> xdg;  // where the compositor offers xdg-output
    // Its size in the layout's coordinates, from xdg-output; 0 until that says.
    int logical_width = 0;
    int logical_height = 0;
};

class globals {
  public:
    // What the registry tells that others act on.
    class observer {
      public:
        virtual ~observer() = default;
        // The compositor offers its seat, to bind at `version` or lower.
        virtual void seat_offered(wl_registry *registry, std::uint32_t name,
                                  std::uint32_t version) = 0;
        // The global `name` went; perhaps the seat.
        virtual void global_removed(std::uint32_t name) = 0;
        // An output has a new mode or scale, or went away.
        virtual void outputs_changed() = 0;
    };

    explicit globals(observer &told) : told_(told) {}
    globals(const globals &) = delete;
    globals &operator=(const globals &) = delete;

    // Asks for the globals: each is bound as its announcement is read, and tells of itself as
    // the answers to the binding are.
    void listen(wl_display *display);

    // Null for any the compositor does not offer.
    [[nodiscard]] wl_compositor *compositor() const { return compositor_.get(); }
    // 3 and up have the buffer scale, 4 and up damage in buffer pixels.
    [[nodiscard]] std::uint32_t compositor_version() const { return compositor_version_; }
    [[nodiscard]] wl_shm *shm() const { return shm_.get(); }
    [[nodiscard]] xdg_wm_base *wm_base() const { return wm_base_.get(); }
    [[nodiscard]] wp_presentation *presentation() const { return presentation_.get(); }
    // The clock the presentation times are on.
    [[nodiscard]] std::uint32_t presentation_clock() const { return presentation_clock_; }
    [[nodiscard]] wp_viewporter *viewporter() const { return viewporter_.get(); }
    [[nodiscard]] wp_fractional_scale_manager_v1 *fractional_scale_manager() const {
        return fractional_scale_manager_.get();
    }
    [[nodiscard]] zwp_idle_inhibit_manager_v1 *idle_inhibit_manager() const {
        return idle_inhibit_manager_.get();
    }

    // The program's surface is now shown on the output `proxy`, or no longer.
    void surface_entered(const wl_output *proxy);
    void surface_left(const wl_output *proxy);

    // The refresh period of the output the surface is on, or else of the only output there is;
    // the default where neither is known or says.
    [[nodiscard]] pacing::duration refresh_period() const;
    // The output whose mode sizes a full-screen surface, where the compositor leaves the size
    // to the program: the first the surface is on, else the first there is; null for none.
    [[nodiscard]] const output *sizing_output() const;
    // The largest scale of the outputs the surface is on, at least 1; nullopt while it is on
    // none.
    [[nodiscard]] std::optional<int> entered_scale() const;
    // The largest scale of every output, at least 1.
    [[nodiscard]] int largest_scale() const;
    // The device pixels a surface of `logical_width` x `logical_height` is drawn in, where
    // the output's whole-number scale does not make its mode and nothing else can be meant:
    // the surface alone on that one output and just as large as its logical size. Nullopt
    // otherwise.
    [[nodiscard]] std::optional<device_area> device_area_for(int logical_width,
                                                             int logical_height) const;

  private:
    void bind(wl_registry *registry, std::uint32_t name, const char *interface,
              std::uint32_t version);
    void remove(std::uint32_t name);
    [[nodiscard]] const output *output_of(const wl_output *proxy) const;
    [[nodiscard]] const output *first_entered() const;
    [[nodiscard]] const output *sole_output() const;
    void describe_in_layout(output &o);

    struct listeners;

    observer &told_;
    // In the order they are bound; they go in the reverse, the registry last.
    owned<wl_registry> registry_;
    owned<wl_compositor> compositor_;
    std::uint32_t compositor_version_ = 0;
    owned<wl_shm> shm_;
    owned<xdg_wm_base> wm_base_;
    owned<wp_presentation> presentation_;
    std::uint32_t presentation_clock_ = 0;
    owned<wp_viewporter> viewporter_;
    owned<wp_fractional_scale_manager_v1> fractional_scale_manager_;
    owned<zxdg_output_manager_v1> xdg_output_manager_;
    owned<zwp_idle_inhibit_manager_v1> idle_inhibit_manager_;
    std::vector<std::unique_ptr<output>> outputs_;
    std::vector<const wl_output *> entered_;
};

}  // namespace wayland

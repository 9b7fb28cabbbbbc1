// What the compositor says of the frames the program commits: presentation feedback asked for
// each commit, counted with the program's own frames into its frame report.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "display/frame_report.h"
#include "pacing/frame_pacer.h"
#include "wayland/owned.h"

namespace wayland {

class frame_feedback {
  public:
    frame_feedback() = default;
    frame_feedback(const frame_feedback &) = delete;
    frame_feedback &operator=(const frame_feedback &) = delete;

    void palette_loaded() { ++figures_.palettes; }
    // A frame of the program's, from the compositor's frame callbacks or from the clock.
    void frame_given(bool on_display);

    // Asks `presentation` (null without) how the commit about to be made on `surface` fares;
    // `drawing`: a picture in it, not the blank screen.
    void ask(wp_presentation *presentation, wl_surface *surface, bool drawing);
    // The commit was made, at `at`.
    void committed(bool drawing, pacing::clock_time at);
    [[nodiscard]] unsigned long long commits() const { return figures_.committed; }
    // How often the compositor shows a frame, by its own count of refreshes over the frames
    // presented so far; none where it counts none, or has counted too few yet.
    [[nodiscard]] std::optional<pacing::duration> refresh_shown() const;

    // Says the frame report, where it is wanted, the presentation times on `clock_id`.
    void report(std::uint32_t clock_id) const;

  private:
    // A commit whose presentation the compositor will report, and what it carried.
    struct awaited {
        owned<struct wp_presentation_feedback> proxy;
        unsigned long long palettes = 0;  // palette loads made by then
        bool drawing = false;
    };
    struct listeners;

    void presented(struct wp_presentation_feedback *feedback, std::uint64_t time_ns,
                   std::uint32_t refresh_ns, std::uint64_t sequence);
    void discarded(struct wp_presentation_feedback *feedback);
    void count_step(unsigned long long sequence, unsigned long long palettes);
    // What the commit `feedback` was asked for carried; it is forgotten.
    awaited take(struct wp_presentation_feedback *feedback);

    display::frame_figures figures_;
    // The presentation clock at the first and last frame presented.
    unsigned long long first_time_ns_ = 0;
    unsigned long long last_time_ns_ = 0;
    // Where the steady beat at the end began, and the palette loads the last frame presented
    // carried.
    unsigned long long steady_from_sequence_ = 0;
    unsigned long long steady_from_palettes_ = 0;
    unsigned long long last_palettes_ = 0;
    std::vector<awaited> awaited_;
};

}  // namespace wayland

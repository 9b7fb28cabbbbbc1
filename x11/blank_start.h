// The start, while the program has drawn nothing: its picture is blank, all colour 0, and the
// window's black background already shows what it would. Palette loads then (the library's own
// palette, black, the demo's palette) change nothing but the colour of the blank screen, and
// wait for no refresh: each replaces the last, and the first picture drawn goes to the screen
// at the next vertical blank rather than three frames behind them. For one refresh period after
// the window is made at most, so that a program that loads palettes onto a blank screen still
// gets its frames, paced.
#pragma once

#include "display/pixel_conversion.h"
#include "pacing/frame_pacer.h"

namespace x11 {

class blank_start {
  public:
    // From `began`, for at most `period`.
    void begin(pacing::clock_time began, pacing::duration period) {
        began_ = began;
        period_ = period;
    }

    // The picture was drawn on: it may not be blank any more.
    void drawn() { unscanned_ = true; }

    // Whether frames are still held back, the picture looked at only when drawn on since last
    // asked. Once the period has passed or something is drawn, never again.
    bool holding_back(const display::source_picture &picture, pacing::clock_time now) {
        holding_back_ = holding_back_ && now - began_ < period_ && still_blank(picture);
        return holding_back_;
    }

  private:
    bool still_blank(const display::source_picture &picture) {
        if (unscanned_) {
            unscanned_ = false;
            blank_ = display::is_blank(picture);
        }
        return blank_;
    }

    pacing::clock_time began_{};
    pacing::duration period_{};
    bool holding_back_ = true;
    bool unscanned_ = true;
    bool blank_ = true;
};

}  // namespace x11

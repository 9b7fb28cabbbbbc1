// The Linux input key codes the desktop harnesses type with: mutter's remote desktop and kwin's
// fake input both take a key by its evdev code.
#pragma once

namespace wl_e2e::evdev {
constexpr int a = 30;
constexpr int b = 48;
constexpr int space = 57;
constexpr int left_shift = 42;
constexpr int left_alt = 56;
constexpr int f4 = 62;
}  // namespace wl_e2e::evdev

#pragma once
// The native video view: a child X11 window laid over the web view in the main window, into
// which LibVLC draws the picture. The page places it with `update_video_bounds` (device
// pixels, origin at the top left of the window's content); the view never takes input, so
// clicks and drops over the picture reach the page beneath.
//
// Threads: install and update run on the main thread only; the page's update_video_bounds
// (control/) posts the update to the main thread. HOST is written once, during set-up, and
// read by every load.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>


namespace video_view {

// The X window id of the installed view; 0 until install has run, then never changed.
extern std::atomic<std::uint64_t> HOST;

// A rectangle in the window's logical pixels, top-left origin.
struct Bounds {
  bool visible = false;
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// The scale factor used for device pixels: at least 0.5, 1.0 when it cannot be read.
double effective_scale(const std::expected<double, std::string>& scale);

// Device pixels divided by the scale, in double precision.
Bounds to_logical(bool visible, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, double scale);

// Whether a rectangle shows the view at all (visible, width and height above 0).
bool shows(const Bounds& b);

// How the installed view applies a rectangle (main thread); registered once by install.
using Updater = void (*)(const Bounds&);
void set_updater(Updater updater);
// Main thread: places, shows or hides the view; nothing off the main thread (`on_main`
// false) or before install.
void update(const Bounds& bounds, bool on_main = true);

}  // namespace video_view

#pragma once
// The native video view on X11: a GtkDrawingArea with its own native X window, laid in the
// window's overlay above the web view. LibVLC draws into that window (HOST); its input shape
// is empty, so every click, drag and drop over the picture reaches the page beneath.

#include "shell/video_host.hpp"

namespace video_view {

// Main thread, once (a second call does nothing): creates the view hidden, publishes its X
// window id in HOST and registers how update_video_bounds places it.
void install(shell::VideoHost& host);

}  // namespace video_view

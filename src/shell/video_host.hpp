#pragma once
// What the native video view needs of the window: the overlay that holds the web view (the
// video area is added as an overlay child above it), the window, and its scale factor. Main
// thread only.

#include <functional>

#include <gtk/gtk.h>

namespace shell {

class VideoHost {
 public:
  virtual ~VideoHost() = default;
  virtual GtkWindow* window() = 0;
  virtual GtkOverlay* overlay() = 0;
  virtual GtkWidget* web_view() = 0;
  // Device pixels per logical pixel of the window.
  virtual int scale_factor() = 0;
};

// Installs the native video view above the web view; called once by the set-up step.
using VideoInstaller = std::function<void(VideoHost&)>;

}  // namespace shell

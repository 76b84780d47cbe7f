#include "shell/video_view.hpp"

#include <gdk/gdkx.h>

#include <cmath>

#include "player/video_view.hpp"
#include "base/log.hpp"

namespace video_view {
namespace {

struct View {
  GtkOverlay* overlay = nullptr;
  GtkWidget* area = nullptr;
  Bounds bounds;  // the last rectangle shown; kept while hidden
};

View* VIEW = nullptr;  // created once, never destroyed

gboolean place(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer) {
  if (!VIEW || child != VIEW->area) return FALSE;
  allocation->x = static_cast<int>(std::lround(VIEW->bounds.x));
  allocation->y = static_cast<int>(std::lround(VIEW->bounds.y));
  allocation->width = std::max(1, static_cast<int>(std::lround(VIEW->bounds.width)));
  allocation->height = std::max(1, static_cast<int>(std::lround(VIEW->bounds.height)));
  return TRUE;
}

// Black behind the picture until LibVLC's first frame.
gboolean paint(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  return TRUE;
}

void apply(const Bounds& b) {
  if (!VIEW) return;
  if (!shows(b)) {
    gtk_widget_hide(VIEW->area);
    return;
  }
  VIEW->bounds = b;
  gtk_widget_show(VIEW->area);
  gtk_widget_queue_resize(GTK_WIDGET(VIEW->overlay));
}

}  // namespace

void install(shell::VideoHost& host) {
  if (VIEW) return;
  GtkOverlay* overlay = host.overlay();
  if (!overlay || !host.web_view()) {
    logging::get("video_view")->error("video_view: the web view has no overlay");
    return;
  }
  auto* view = new View{overlay, gtk_drawing_area_new(), {}};
  gtk_widget_set_no_show_all(view->area, TRUE);
  g_signal_connect(view->area, "draw", G_CALLBACK(paint), nullptr);
  gtk_overlay_add_overlay(overlay, view->area);
  gtk_overlay_set_overlay_pass_through(overlay, view->area, TRUE);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(place), nullptr);
  gtk_widget_realize(view->area);
  GdkWindow* window = gtk_widget_get_window(view->area);
  if (!window || !gdk_window_ensure_native(window) || !GDK_IS_X11_WINDOW(window)) {
    logging::get("video_view")->error("video_view: no native X11 window for the video view");
    return;
  }
  // An empty input shape: the X server hands pointer events to whatever lies beneath, and
  // the windows LibVLC creates inside this one are clipped by it as well.
  cairo_region_t* none = cairo_region_create();
  gdk_window_input_shape_combine_region(window, none, 0, 0);
  cairo_region_destroy(none);
  VIEW = view;
  HOST = GDK_WINDOW_XID(window);
  set_updater(apply);
}

}  // namespace video_view

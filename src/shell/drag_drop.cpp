/*
 * Follows a file drag through GTK's signals and reports it to the page as enter, over, leave and
 * drop events. The first motion asks for the URI list, and enter is sent once that data arrives;
 * later motions send over. A drop asks for the data again, and on_drag_data then sends the paths
 * and ends the drag. All handlers share drag_, whose flags tell on_drag_data which request it is
 * answering and are reset after a leave or a drop.
 */
#include "shell/framework.hpp"

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"

namespace shell {

// File drags over the web view. WebKitGTK does not give the page the paths of dropped files,
// so file drags are taken from the view and reported through the bridge; drags inside the
// page stay with WebKit.

namespace {

// A drag that WebKit started itself (text or an image of the page) stays with WebKit.
bool is_file_drag(GtkWidget* view, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) == view) return false;
  static GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

nlohmann::json position(double x, double y) { return {{"x", x}, {"y", y}}; }

}  // namespace

void GtkFramework::connect_drag_and_drop() {
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkFramework::on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkFramework::on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkFramework::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkFramework::on_drag_data), this);
}

gboolean GtkFramework::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                      gpointer p) {
  auto* self = static_cast<GtkFramework*>(p);
  if (!is_file_drag(widget, context)) return FALSE;
  auto& d = self->drag_;
  // Motion after a leave means the drag is still here, so the pending leave is cancelled. The id
  // is zeroed in the same step, because GLib must not be asked to remove a source twice.
  if (d.leave_source) g_source_remove(std::exchange(d.leave_source, 0));
  d.active = true;
  d.x = x, d.y = y;
  // The data is requested once per drag. Until it arrives entered stays false and motions send
  // nothing, so the page gets enter before the first over.
  if (!d.requested) {
    d.requested = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (d.entered) {
    self->dispatch_dom_event("sorvanta:drag", {{"type", "over"}, {"position", position(x, y)}});
  }
  // The source is answered on each motion; returning TRUE then tells GTK that this position
  // accepts the drag.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkFramework::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer p) {
  auto* self = static_cast<GtkFramework*>(p);
  if (!self->drag_.active || !is_file_drag(widget, context)) return;
  // GTK sends a leave before every drop: report it only when no drop follows.
  if (self->drag_.leave_source) return;
  // The idle callback runs after the signals now being handled, which gives a drop that follows at
  // once the chance to cancel it.
  self->drag_.leave_source = g_idle_add(
      +[](gpointer q) -> gboolean {
        auto* s = static_cast<GtkFramework*>(q);
        // Returning G_SOURCE_REMOVE destroys this source, so its id is forgotten first and no
        // later handler tries to remove it.
        s->drag_.leave_source = 0;
        if (s->drag_.dropping) return G_SOURCE_REMOVE;
        // Read before the reset below clears it: a drag that left before its data came was never
        // announced, so it gets no leave event.
        bool entered = s->drag_.entered;
        s->drag_ = {};
        if (entered) s->dispatch_dom_event("sorvanta:drag", {{"type", "leave"}});
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean GtkFramework::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                    gpointer p) {
  auto* self = static_cast<GtkFramework*>(p);
  if (!is_file_drag(widget, context)) return FALSE;
  auto& d = self->drag_;
  if (d.leave_source) g_source_remove(std::exchange(d.leave_source, 0));
  d.active = true;
  // Set before the data is requested, since this flag makes on_drag_data send drop instead of
  // enter.
  d.dropping = true;
  d.x = x, d.y = y;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkFramework::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                guint time, gpointer p) {
  auto* self = static_cast<GtkFramework*>(p);
  auto& d = self->drag_;
  if (!d.active) return;
  // Keeps the widget's own handler, which would run after this one, from handling the same data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (const guchar* raw = gtk_selection_data_get_data(data); raw && gtk_selection_data_get_length(data) > 0)
    paths = bridge::paths_from_uri_list(
        std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(gtk_selection_data_get_length(data))));
  if (d.dropping) {
    self->dispatch_dom_event("sorvanta:drag", {{"type", "drop"}, {"paths", paths}, {"position", position(d.x, d.y)}});
    // TRUE reports success to the source, even for an empty list; FALSE tells it not to delete the
    // originals, as the drag is a copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
    d = {};
    return;
  }
  if (!d.entered) {
    d.entered = true;
    self->dispatch_dom_event("sorvanta:drag", {{"type", "enter"}, {"paths", paths}, {"position", position(d.x, d.y)}});
  }
}

}  // namespace shell

// The platform's floor for a window with live meters: a bare WebKitGTK view of the program's
// window size (1280 x 820), drawn as the program's view is drawn (no accelerated compositing,
// damage tracking on, canvases drawn in software), whose page redraws one canvas of the meter
// column's size and place (140 x 740 CSS pixels at the right edge, 51 px from the top; two bars
// and a scale) at the meter events' rate (every 33 ms), nothing else. bench/cpu_floor.sh
// measures it beside the program.
//   bare_view [SECONDS]   runs SECONDS (default 20), then ends
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/view_drawing.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><style>
  html, body { margin: 0; height: 100%; background: #151515; overflow: hidden; }
  canvas { position: absolute; right: 0; top: 51px; width: 140px; height: 740px; }
</style></head><body>
<canvas id="meter" width="140" height="740"></canvas>
<script>
  const canvas = document.getElementById('meter');
  const ctx = canvas.getContext('2d');
  let pending = false, phase = 0;
  const draw = () => {
    pending = false;
    phase += 0.37;
    const l = 0.6 + 0.3 * Math.sin(phase), r = 0.6 + 0.3 * Math.cos(phase);
    ctx.clearRect(0, 0, 140, 740);
    ctx.fillStyle = '#181818';
    ctx.fillRect(0, 0, 60, 720);
    ctx.fillRect(80, 0, 60, 720);
    ctx.fillStyle = '#22c55e';
    ctx.fillRect(0, 720 * (1 - l), 60, 720 * l);
    ctx.fillRect(80, 720 * (1 - r), 60, 720 * r);
    ctx.fillStyle = '#888';
    for (let y = 0; y < 720; y += 36) ctx.fillRect(62, y, 16, 1);
  };
  setInterval(() => { if (!pending) { pending = true; requestAnimationFrame(draw); } }, 33);
</script></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  // The program's own drawing settings for its view.
  shell::set_view_drawing(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_timeout_add_seconds(static_cast<guint>(seconds), [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}

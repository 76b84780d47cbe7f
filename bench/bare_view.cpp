// The platform's floor for a window with live meters: a bare WebKitGTK view of the program's
// window size (1280 x 820) whose page redraws one canvas of the meter column's size (180 x 700
// CSS pixels, two bars and a scale) at the meter events' rate (every 33 ms), nothing else.
// bench/cpu_floor.sh measures it beside the program.
//   bare_view [SECONDS]   runs SECONDS (default 20), then ends
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><style>
  html, body { margin: 0; height: 100%; background: #151515; overflow: hidden; }
  canvas { position: absolute; right: 0; top: 60px; width: 180px; height: 700px; }
</style></head><body>
<canvas id="meter" width="180" height="700"></canvas>
<script>
  const canvas = document.getElementById('meter');
  const ctx = canvas.getContext('2d');
  let pending = false, phase = 0;
  const draw = () => {
    pending = false;
    phase += 0.37;
    const l = 0.6 + 0.3 * Math.sin(phase), r = 0.6 + 0.3 * Math.cos(phase);
    ctx.clearRect(0, 0, 180, 700);
    ctx.fillStyle = '#181818';
    ctx.fillRect(0, 0, 80, 680);
    ctx.fillRect(100, 0, 80, 680);
    ctx.fillStyle = '#22c55e';
    ctx.fillRect(0, 680 * (1 - l), 80, 680 * l);
    ctx.fillRect(100, 680 * (1 - r), 80, 680 * r);
    ctx.fillStyle = '#888';
    for (let y = 0; y < 680; y += 34) ctx.fillRect(82, y, 16, 1);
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

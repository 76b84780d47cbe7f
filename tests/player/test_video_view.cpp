// The native video view in a real GTK window under Xvfb: its bounds, LibVLC's picture inside
// them, and clicks passing through to what lies beneath.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "shell/video_view.hpp"
#include "support/media.hpp"
#include "support/support.hpp"
#include "player/video_view.hpp"
#include "player/vlc.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

using namespace std::chrono_literals;

namespace {

TEST(VideoViewBounds, DevicePixelsBecomeLogicalPixels) {
  using video_view::Bounds;
  EXPECT_EQ(video_view::to_logical(true, 200, 100, 1280, 720, 2.0), (Bounds{true, 100, 50, 640, 360}));
  EXPECT_EQ(video_view::effective_scale(std::unexpected(std::string("no window"))), 1.0);
  EXPECT_EQ(video_view::effective_scale(0.25), 0.5);
  EXPECT_EQ(video_view::effective_scale(2.0), 2.0);
  EXPECT_EQ(video_view::to_logical(true, 3, 3, 3, 3, 2.0), (Bounds{true, 1.5, 1.5, 1.5, 1.5}));
  EXPECT_TRUE(video_view::shows({true, 0, 0, 10, 10}));
  EXPECT_FALSE(video_view::shows({false, 0, 0, 10, 10}));
  EXPECT_FALSE(video_view::shows({true, 0, 0, 0, 10}));
  EXPECT_FALSE(video_view::shows({true, 0, 0, 10, -1}));
}

// A window like the main one: an overlay whose base child stands in for the web view and
// counts the clicks that reach it.
struct Window : shell::VideoHost {
  Window() {
    top = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(top, 640, 480);
    gtk_window_move(top, 0, 0);
    overlay_ = GTK_OVERLAY(gtk_overlay_new());
    page = gtk_event_box_new();
    auto* fill = gtk_drawing_area_new();
    g_signal_connect(fill, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_set_source_rgb(cr, 1, 1, 1);  // the page is white
                       cairo_paint(cr);
                       return TRUE;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(page), fill);
    g_signal_connect(page, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       ++static_cast<Window*>(self)->clicks;
                       return TRUE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(overlay_), page);
    gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(overlay_));
    gtk_widget_show_all(GTK_WIDGET(top));
  }
  GtkWindow* window() override { return top; }
  GtkOverlay* overlay() override { return overlay_; }
  GtkWidget* web_view() override { return page; }
  int scale_factor() override { return 1; }

  GtkWindow* top;
  GtkOverlay* overlay_;
  GtkWidget* page;
  int clicks = 0;
};

void pump(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(5ms);
  }
}

// The colour at a point of the window, read from the X server.
unsigned long pixel_at(GtkWindow* w, int x, int y) {
  Display* d = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(GTK_WIDGET(w)));
  XImage* img = XGetImage(d, GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w))), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

// How many points of the view's rectangle (100, 80, 320 x 240) show a picture, neither the
// black of an empty view nor the page's white; looked at until more than 20 do or 15 s passed,
// with `step` between looks.
template <typename Step>
int wait_for_picture(GtkWindow* w, Step step) {
  int coloured = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       coloured <= 20 && std::chrono::steady_clock::now() < deadline;) {
    pump(100ms);
    step();
    coloured = 0;
    for (int y = 90; y < 310; y += 20)
      for (int x = 110; x < 410; x += 20) {
        auto p = pixel_at(w, x, y);
        if (p != 0 && p != 0xFFFFFF) ++coloured;
      }
  }
  return coloured;
}

// What LibVLC logs, expanded, with the kind of object that logged it.
struct VlcLog {
  static void capture(void* self, int, const libvlc_log_t* context, const char* format, va_list args) {
    const char* name = nullptr;
    const char* header = nullptr;
    uintptr_t id = 0;
    libvlc_log_get_object(context, &name, &header, &id);
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    auto* log = static_cast<VlcLog*>(self);
    std::lock_guard lock(log->mutex);
    log->lines.push_back(std::string(name ? name : "?") + ": " + text);
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> matching(const std::string& part) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(VideoViewWindow, PictureInsideTheBoundsThroughTheX11OutputAndClicksReachThePage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
  XInitThreads();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Window win;
  pump(300ms);
  video_view::install(win);
  ASSERT_NE(video_view::HOST.load(), 0u);
  auto host = video_view::HOST.load();
  video_view::install(win);  // a second install does nothing
  EXPECT_EQ(video_view::HOST.load(), host);

  video_view::update({true, 100, 80, 320, 240});
  pump(300ms);
  EXPECT_EQ(pixel_at(win.top, 50, 50), 0xFFFFFFu);   // the page
  EXPECT_EQ(pixel_at(win.top, 260, 200), 0x000000u);  // the empty view is black

  // LibVLC's picture lands inside the rectangle.
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine engine(hub);
  auto player = vlc::VlcPlayer::create(hub, engine);
  ASSERT_TRUE(player.has_value()) << player.error();
  test_support::TempDir dir;
  auto mp4 = test_support::make_video_mp4(dir.path(), "pattern.mp4", 20.0, 320, 240);
  VlcLog log;
  libvlc_log_set((*player)->instance(), VlcLog::capture, &log);
  {
    std::lock_guard lock((*player)->lock);
    ASSERT_TRUE((*player)->load_file(mp4.string(), true).has_value());
  }
  // The first picture can take a while on a loaded machine: look until it is there.
  EXPECT_GT(wait_for_picture(win.top, [] {}), 20);
  // The configured X11 output draws it, not LibVLC's automatic OpenGL choice.
  EXPECT_TRUE(log.has("vout display: using vout display module \"xcb_x11\""))
      << ::testing::PrintToString(log.matching("vout display module"));
  EXPECT_EQ(log.matching("using opengl").size(), 0u) << ::testing::PrintToString(log.matching("using opengl"));
  EXPECT_EQ(pixel_at(win.top, 50, 50), 0xFFFFFFu);
  EXPECT_EQ(pixel_at(win.top, 500, 400), 0xFFFFFFu);

  // A click on the picture reaches the page beneath.
  Display* d = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(GTK_WIDGET(win.top)));
  int before = win.clicks;
  test_support::run_quiet("xdotool mousemove --window " +
                          std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(win.top)))) +
                          " 200 150 click 1");
  XFlush(d);
  pump(300ms);
  EXPECT_GT(win.clicks, before);

  // Not visible: hidden, the page shows again.
  video_view::update({false, 0, 0, 0, 0});
  pump(300ms);
  EXPECT_EQ(pixel_at(win.top, 260, 200), 0xFFFFFFu);
  {
    std::lock_guard lock((*player)->lock);
    (*player)->stop();
  }
}

// The top-level windows of the X server.
std::vector<::Window> top_level_windows(Display* d) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  std::vector<::Window> out;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    out.assign(children, children + count);
    XFree(children);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The command-line file begins before the window's video view exists: its sound plays at once
// and LibVLC opens no window of its own; once the view is there the picture goes into it, and
// the playback goes on where it was.
TEST(VideoViewWindow, AFileBegunBeforeTheViewPlaysItsSoundAndThenShowsItsPictureInTheView) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
  XInitThreads();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The view is installed once a process: CTest runs each test in a process of its own.
  if (video_view::HOST.load() != 0) GTEST_SKIP() << "needs a process whose video view is not installed yet";
  Window win;
  pump(300ms);
  Display* d = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(GTK_WIDGET(win.top)));
  const auto windows_before = top_level_windows(d);

  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine engine(hub);
  auto made = vlc::VlcPlayer::create(hub, engine);
  ASSERT_TRUE(made.has_value()) << made.error();
  auto& player = **made;
  test_support::TempDir dir;
  auto mp4 = test_support::make_video_mp4(dir.path(), "pattern.mp4", 20.0, 320, 240);
  const auto locked = [&](auto f) {
    std::lock_guard lock(player.lock);
    return f();
  };
  const auto time_ms = [&] { return locked([&] { return libvlc_media_player_get_time(player.media_player()); }); };
  ASSERT_TRUE(locked([&] { return player.begin_early(mp4.string()); }).has_value());
  const auto generation = player.generation();

  // The sound plays without a view; the publisher's passes find no view to hand a picture to.
  bool sounding = false;
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       !sounding && std::chrono::steady_clock::now() < deadline;) {
    pump(100ms);
    locked([&] { return player.facts(); });
    sounding = time_ms() >= 500 && engine.buffered() > 0;
  }
  ASSERT_TRUE(sounding) << time_ms();
  pump(300ms);
  EXPECT_EQ(top_level_windows(d), windows_before) << "LibVLC opened a window of its own";
  EXPECT_EQ(locked([&] { return libvlc_video_get_track(player.media_player()); }), -1);

  // Set-up makes the view and hands it the picture.
  video_view::install(win);
  video_view::update({true, 100, 80, 320, 240});
  const auto before_attach = time_ms();
  locked([&] { return player.attach_picture(), 0; });
  EXPECT_GT(wait_for_picture(win.top, [&] { locked([&] { return player.facts(); }); }), 20);
  EXPECT_GE(locked([&] { return libvlc_video_get_track(player.media_player()); }), 0);
  EXPECT_EQ(top_level_windows(d), windows_before);
  // The same playback, not a new start.
  EXPECT_EQ(player.generation(), generation);
  EXPECT_GE(time_ms(), before_attach);
  EXPECT_TRUE(player.begun_early());
  locked([&] { return player.stop(), 0; });
}

}  // namespace

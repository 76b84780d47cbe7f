// The window services the back end asks for (main_window::WindowHost): show, focus, full
// screen with the window manager's confirmation, the scale factor and the open-file dialog.
#include "shell/framework.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/event_names.hpp"

namespace shell {

namespace {

auto log() { return logging::get("shell"); }

}  // namespace

// ── window services ──

void* GtkFramework::main_window() { return window_; }

// Until WebKit has drawn the page's first frame, the view shows its own background colour and
// the window its theme's (a light grey or white): the window would flash light before a dark
// page. Both take the page's background instead. Only an opaque colour is taken (a view
// background must be opaque or fully transparent); the text is parsed, never passed on.
void GtkFramework::use_page_background(const std::string& css_colour) {
  GdkRGBA colour;
  if (!view_ || !window_ || !gdk_rgba_parse(&colour, css_colour.c_str()) || colour.alpha < 1.0) return;
  webkit_web_view_set_background_color(view_, &colour);
  gchar* text = gdk_rgba_to_string(&colour);
  const std::string css = fmt::format("window {{ background-color: {}; }}", text);
  g_free(text);
  if (!window_background_) {
    window_background_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(window_background_), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_css_provider_load_from_data(window_background_, css.c_str(), -1, nullptr);
}

void GtkFramework::unminimize(void* window) {
  if (auto* w = window ? static_cast<GtkWindow*>(window) : window_) gtk_window_deiconify(w);
}

std::expected<void, std::string> GtkFramework::show(void* window) {
  auto* w = window ? static_cast<GtkWindow*>(window) : window_;
  if (!w) return std::unexpected(std::string("main window not found"));
  gtk_widget_show(GTK_WIDGET(w));
  return {};
}

void GtkFramework::focus(void* window) {
  if (auto* w = window ? static_cast<GtkWindow*>(window) : window_) gtk_window_present(w);
}

std::expected<bool, std::string> GtkFramework::is_fullscreen(void* window) {
  auto* w = window ? static_cast<GtkWindow*>(window) : window_;
  GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  if (!gdk) return std::unexpected(std::string("the window has no native window"));
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void GtkFramework::set_fullscreen(void* window, bool on, std::function<void(std::expected<void, std::string>)> done) {
  auto* w = window ? static_cast<GtkWindow*>(window) : window_;
  auto state = is_fullscreen(w);
  if (!state) return done(std::unexpected(state.error()));
  if (*state == on) return done({});
  // The window manager confirms asynchronously (X11): wait for the state change, bounded.
  auto waiter = std::make_shared<Waiter>(Waiter{on, std::move(done)});
  waiters_.push_back(waiter);
  struct Timeout {
    GtkFramework* self;
    std::weak_ptr<Waiter> waiter;
  };
  waiter->timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFullscreenWaitMs,
      +[](gpointer p) -> gboolean {
        auto* t = static_cast<Timeout*>(p);
        if (auto w = t->waiter.lock()) {
          std::erase(t->self->waiters_, w);
          w->timeout = 0;
          log()->warn("full screen not confirmed by the window manager within {} ms", kFullscreenWaitMs);
          w->done({});
        }
        return G_SOURCE_REMOVE;
      },
      new Timeout{this, waiter}, [](gpointer p) { delete static_cast<Timeout*>(p); });
  if (on) gtk_window_fullscreen(w);
  else gtk_window_unfullscreen(w);
}

void GtkFramework::on_window_state(GdkEventWindowState* event) {
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
    geometry_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    bool state = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (app_ && app_->fullscreen) app_->fullscreen->value.store(state);
    // A change nobody waits for (the window manager confirming after the wait ran out, or
    // switching by itself) is announced, so that the page reads the state again.
    if (!finish_waiters(state) && app_ && app_->events) app_->events->emit(events::kFullscreen, state);
  }
}

bool GtkFramework::finish_waiters(bool state) {
  std::vector<std::shared_ptr<Waiter>> ready;
  std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
    if (w->target != state) return false;
    ready.push_back(w);
    return true;
  });
  for (auto& w : ready) {
    if (w->timeout) g_source_remove(w->timeout);
    w->timeout = 0;
    w->done({});
  }
  return !ready.empty();
}

std::expected<double, std::string> GtkFramework::scale_factor(void* window) {
  auto* w = window ? static_cast<GtkWindow*>(window) : window_;
  if (!w) return std::unexpected(std::string("main window not found"));
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
}

int GtkFramework::scale_factor() { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1; }

void GtkFramework::choose_file(const std::array<main_window::FileFilter, 4>& filters,
                               std::function<void(main_window::ChosenFile)> done) {
  loop_->post([this, filters, done = std::move(done)]() mutable {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.caption.c_str());
      for (auto ext : f.extensions) {
        // Case-insensitive: "*.[mM][pP]4".
        std::string pattern = "*.";
        for (char c : ext) {
          if (std::isalpha(static_cast<unsigned char>(c)))
            pattern += fmt::format("[{}{}]", c, static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
          else pattern += c;
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* slot = new std::function<void(main_window::ChosenFile)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          auto& respond = *static_cast<std::function<void(main_window::ChosenFile)>*>(p);
          std::optional<std::string> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen = name;
              g_free(name);
            }
          }
          if (respond) std::exchange(respond, {})(chosen);
          g_object_unref(d);
        }),
        slot, [](gpointer p, GClosure*) { delete static_cast<std::function<void(main_window::ChosenFile)>*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace shell

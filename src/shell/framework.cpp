#include "shell/framework.hpp"

#include <X11/Xlib.h>

#include <unistd.h>

#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "page_extension/page_extension.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "shell/framework_loader.hpp"
#include "shell/single_instance.hpp"
#include "shell/video_view.hpp"
#include "shell/view_drawing.hpp"

namespace shell {

namespace {

auto log() { return logging::get("shell"); }

// Events into the page: serialized to their text on the sender's thread, so the main thread
// only hands the text to WebKit, delivered in the order each sender sent them (the loop's
// queue is one FIFO).
class BridgeEvents final : public app::EventSink {
 public:
  explicit BridgeEvents(GtkFramework& framework) : framework_(framework) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::string text = bridge::event_detail_text(name, payload);
    framework_.loop().post(
        [this, text = std::move(text)]() mutable { framework_.dispatch_dom_event_text("sorvanta:event", std::move(text)); });
  }
  // One call into the page for all of them: each call costs both processes a wake-up and a
  // round trip, whatever it carries.
  void emit_together(std::span<const Event> events) override {
    std::vector<std::string> texts;
    texts.reserve(events.size());
    for (const auto& e : events) texts.push_back(bridge::event_detail_text(e.name, e.payload));
    framework_.loop().post([this, texts = std::move(texts)]() mutable {
      framework_.dispatch_dom_events_text("sorvanta:event", std::move(texts));
    });
  }

 private:
  GtkFramework& framework_;
};

// The default window icon: a red rounded square with white level bars, 32 x 32 RGBA.
GdkPixbuf* make_icon() {
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* px = gdk_pixbuf_get_pixels(icon);
  const int bars[][2] = {{7, 14}, {13, 8}, {19, 18}, {25, 11}};  // x, top
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      guchar* p = px + y * stride + x * 4;
      int dx = std::max({0, 4 - x, x - 27}), dy = std::max({0, 4 - y, y - 27});
      bool inside = dx * dx + dy * dy <= 16;
      bool bar = false;
      for (const auto& b : bars) bar |= x >= b[0] && x < b[0] + 3 && y >= b[1] && y < 26;
      p[0] = bar ? 255 : 214, p[1] = bar ? 255 : 40, p[2] = bar ? 255 : 40, p[3] = inside ? 255 : 0;
    }
  return icon;
}
}  // namespace

GtkFramework::GtkFramework(Options options) : options_(std::move(options)) {
  // Test programs make their framework before any thread; the program's loader has already
  // done this before its own (then this finds the value set and changes nothing).
  set_web_process_environment();
}

std::string GtkFramework::start_uri() const { return std::string(bridge::kOrigin) + options_.start_path; }

std::expected<void, std::string> GtkFramework::build(const app::Description& description, app::App& app,
                                                     app::Hooks hooks) {
  description_ = &description;
  app_ = &app;
  hooks_ = std::move(hooks);

  // LibVLC draws from its own threads into a native window of ours.
  static const bool threads = XInitThreads() != 0;
  (void)threads;
  // A second start hands its arguments to the running instance and ends here, before GTK
  // is even set up. The one instance begins its command-line file at once: that needs no
  // display (GTK's set-up takes tens of milliseconds).
  std::optional<int> listener = options_.instance_listener;
  if (!options_.instance_claimed) {
    listener = claim_instance(options_.instance_dir, hooks_);
    if (hooks_.claimed) hooks_.claimed();
  }

  // The class name of the window (the desktop entry's) and the web view's data folder
  // (local storage of theme, mode and language) follow the program name.
  g_set_prgname(description.package_name.c_str());
  g_set_application_name(description.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open display: {}", display ? display : ""));
  }

  window_state_file_ = options_.window_state_file.value_or(window_state_path());
  loop_ = std::make_unique<GlibLoop>();
  events_ = std::make_unique<BridgeEvents>(*this);
  app.loop = loop_.get();
  app.events = events_.get();
  app.window_host = this;

  auto table = std::move(hooks_.commands);
  for (auto& row : options_.extra_commands) table.push_back(std::move(row));
  registry_ = std::make_unique<commands::Registry>(std::move(table), app, *loop_, [](std::function<void()> job) {
    runtime::worker_pool().post(std::move(job));
  });

  create_view();
  create_window(description.main_window);
  main_loop_ = g_main_loop_new(nullptr, FALSE);

  if (hooks_.setup) hooks_.setup();

  if (listener) {
    auto on_handover = [this](single_instance::Handover h) {
      if (!hooks_.second_start) return;
      runtime::worker_pool().post([this, h = std::move(h)] { hooks_.second_start(h.args, h.working_dir); });
    };
    single_instance::start_listener(*listener, std::move(on_handover));
  }
  return {};
}

// The web process's memory-pressure rules, sized for this one page rather than for the machine.
// WebKit's default limit is the machine's memory up to 3 GB, with its caches released only from
// a third of that: on a large machine the page's process may reach a gigabyte before anything
// is given back. Each change of the root's custom properties (a theme, the light or dark mode)
// and each change of language leaves about 0.2-0.6 MB of the engine's caches behind, which
// only such a release frees. The page itself lives in about 50-60 MB, so the caches are
// released from 80 MB on, and the engine's critical release (collections, compiled code) comes
// from 128 MB.
static WebKitWebContext* new_web_context() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 256);
  // The strict fraction first: the conservative one must stay below it.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.31);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 10.0);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

void GtkFramework::create_view() {
  context_ = new_web_context();
  webkit_web_context_register_uri_scheme(
      context_, bridge::kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkFramework*>(self)->on_scheme_request(request); },
      this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, bridge::kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bridge::kScheme);
  // Before the first web process starts: every one of them loads the page extension.
  std::error_code ec;
  if (options_.page_extension_dir && std::filesystem::is_directory(*options_.page_extension_dir, ec))
    webkit_web_context_set_web_extensions_directory(context_, options_.page_extension_dir->c_str());
  else if (options_.page_extension_dir)
    log()->warn("no page extension in {}: events reach the page through calls of the bridge",
                options_.page_extension_dir->string());

  // The handler and the bridge script live in a world of their own, in the top frame only:
  // no framed page and no script of the page's own world can reach the handler.
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge::kHandler, bridge::kWorld);
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + bridge::kHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<GtkFramework*>(self)->on_command(value, reply);
                     return TRUE;
                   }),
                   this);
  auto* script = webkit_user_script_new_for_world(std::string(bridge::script()).c_str(),
                                                  WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::kWorld, nullptr,
                                                  nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, nullptr));
  g_object_ref_sink(view_);
  auto* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  set_view_drawing(settings);

  // The main frame stays on the program's scheme; no page opens another window.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     if (!uri || bridge::is_own_uri(uri)) return;
                     log()->warn("refused to leave the application page for {}", uri);
                     webkit_web_view_stop_loading(view);
                     if (event == WEBKIT_LOAD_COMMITTED)
                       webkit_web_view_load_uri(view, static_cast<GtkFramework*>(self)->start_uri().c_str());
                   }),
                   this);
  // A page whose process died is loaded again: it rebuilds its state from the back end, and
  // playback, which lives here, goes on meanwhile.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<GtkFramework*>(self)->on_web_process_terminated(reason);
                   }),
                   this);
  // The page extension says when it serves the page; from then on events go its way.
  g_signal_connect(view_, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer self) -> gboolean {
                     const char* name = webkit_user_message_get_name(message);
                     if (!name || std::string_view(name) != page_extension::kReadyMessage) return FALSE;
                     static_cast<GtkFramework*>(self)->page_extension_ready_ = true;
                     return TRUE;
                   }),
                   this);
  connect_drag_and_drop();
}

void GtkFramework::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  const char* why = "ended for an unknown reason";
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: why = "crashed"; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: why = "exceeded its memory limit"; break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: why = "was ended by the program"; break;
  }
  log()->error("the web page's process {}; loading the page again", why);
  ++page_reloads_;
  // The next process's extension says so again before its first event.
  page_extension_ready_ = false;
  // A drag in progress went with the page.
  if (drag_.leave_source) g_source_remove(drag_.leave_source);
  drag_ = {};
  // Out of WebKit's signal first: the view is reloaded from the loop.
  loop_->post([this] {
    if (view_) webkit_web_view_load_uri(view_, start_uri().c_str());
  });
}

void GtkFramework::create_window(const app::WindowConfig& config) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  GdkPixbuf* icon = make_icon();
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);

  geometry_ = {config.width, config.height, std::nullopt, std::nullopt, false};
  if (auto stored = load_window_state(window_state_file_, config.label)) {
    geometry_ = *stored;
    geometry_.width = std::max(geometry_.width, config.min_width);
    geometry_.height = std::max(geometry_.height, config.min_height);
  }
  gtk_window_set_default_size(window_, geometry_.width, geometry_.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (geometry_.x && geometry_.y) gtk_window_move(window_, *geometry_.x, *geometry_.y);
  if (geometry_.maximized) gtk_window_maximize(window_);

  overlay_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
  gtk_widget_show_all(GTK_WIDGET(overlay_));
  // Realized but not mapped: the window exists for state queries and native children, and
  // stays hidden until show_main_window.
  gtk_widget_realize(GTK_WIDGET(window_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkFramework*>(self)->on_close_request();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                     static_cast<GtkFramework*>(self)->on_window_state(event);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkFramework*>(self)->remember_geometry();
                     return FALSE;
                   }),
                   this);

  webkit_web_view_load_uri(view_, start_uri().c_str());
}

int GtkFramework::run() {
  if (!exit_requested_) g_main_loop_run(main_loop_);
  loop_->close();
  if (hooks_.exit) hooks_.exit();
  return exit_code_;
}

void GtkFramework::request_exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  if (main_loop_) g_main_loop_quit(main_loop_);
}

void GtkFramework::install_video_view() {
  if (video_installed_ || !options_.video_installer || !view_) return;
  video_installed_ = true;
  options_.video_installer(*this);
}

// ── close, geometry ──

void GtkFramework::on_close_request() {
  save_window_state();
  if (hooks_.close_requested) hooks_.close_requested();
  request_exit(0);
}

void GtkFramework::remember_geometry() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  auto state = gdk_window_get_state(gdk);
  if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) return;
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(window_, &w, &h);
  gtk_window_get_position(window_, &x, &y);
  geometry_.width = w, geometry_.height = h, geometry_.x = x, geometry_.y = y;
}

void GtkFramework::save_window_state() {
  if (!description_) return;
  if (auto saved = shell::save_window_state(window_state_file_, description_->main_window.label, geometry_); !saved)
    log()->warn("window state not saved: {}", saved.error());
}

}  // namespace shell

// The window module's entry (framework_loader.hpp): the program's framework, with the
// instance the loader claimed.
extern "C" [[gnu::visibility("default")]] app::Framework* sorvanta_shell_framework(const shell::ModuleStart& start) {
  shell::Options options;
  options.video_installer = video_view::install;
  options.instance_claimed = true;
  options.instance_listener = start.instance_listener;
  options.page_extension_dir = start.page_extension_dir;
  // Never destroyed: the process ends with _exit after the exit handler.
  return new shell::GtkFramework(std::move(options));
}
static_assert(std::is_same_v<decltype(&sorvanta_shell_framework), shell::ModuleEntry>);

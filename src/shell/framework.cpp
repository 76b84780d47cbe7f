#include "shell/framework.hpp"

#include <X11/Xlib.h>

#include <unistd.h>

#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "shell/single_instance.hpp"

namespace shell {

namespace {

auto log() { return logging::get("shell"); }

// Events into the page: serialized on the sender's thread, delivered on the main thread in
// the order each sender sent them (the loop's queue is one FIFO).
class BridgeEvents final : public app::EventSink {
 public:
  explicit BridgeEvents(GtkFramework& framework) : framework_(framework) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    nlohmann::ordered_json detail{{"event", name}, {"payload", payload}};
    framework_.loop().post([this, detail = std::move(detail)] { framework_.dispatch_dom_event("sorvanta:event", detail); });
  }

 private:
  GtkFramework& framework_;
};

// The page's answers travel as text only: the bridge script reads the envelope from the
// reply's message, so no JavaScript value of the engine is ever made here, in any context.
void answer_now(WebKitScriptMessageReply* reply, const commands::Reply& r) {
  auto text = bridge::encode_reply(r);
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// The page's pending reply until the registry answers. Everything of it happens on the main
// thread: it is answered there, and whichever thread drops the last handle, WebKit's reply is
// released there too (the release is posted to the loop; when the loop has ended it is left
// unreleased, never touched on another thread). A reply dropped unanswered is answered with
// an error first, so that WebKit makes no value of its own when it goes.
class PageReply {
 public:
  static std::shared_ptr<PageReply> hold(WebKitScriptMessageReply* reply, app::MainLoop& loop) {
    auto* held = new PageReply(reply);
    return std::shared_ptr<PageReply>(held, [&loop](PageReply* p) {
      if (loop.is_main_thread()) {
        delete p;
        return;
      }
      struct Release {
        PageReply* p;
        void operator()() const { delete p; }
      };
      loop.post(Release{p});
    });
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // Main thread.
  void answer(const commands::Reply& r) {
    if (answered_) return;
    answered_ = true;
    answer_now(reply_, r);
  }

 private:
  explicit PageReply(WebKitScriptMessageReply* r) : reply_(webkit_script_message_reply_ref(r)) {}
  ~PageReply() {
    answer(commands::fail("the command was dropped without an answer"));
    webkit_script_message_reply_unref(reply_);
  }
  WebKitScriptMessageReply* reply_;
  bool answered_ = false;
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

GtkFramework::GtkFramework(Options options) : options_(std::move(options)) {}

std::string GtkFramework::start_uri() const { return std::string(bridge::kOrigin) + options_.start_path; }

std::expected<void, std::string> GtkFramework::build(const app::Description& description, app::App& app,
                                                     app::Hooks hooks) {
  description_ = &description;
  app_ = &app;
  hooks_ = std::move(hooks);

  // LibVLC draws from its own threads into a native window of ours.
  static const bool threads = XInitThreads() != 0;
  (void)threads;
  // The class name of the window (the desktop entry's) and the web view's data folder
  // (local storage of theme, mode and language) follow the program name.
  g_set_prgname(description.package_name.c_str());
  g_set_application_name(description.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open display: {}", display ? display : ""));
  }

  // A second start hands its arguments to the running instance and ends here.
  std::optional<int> listener;
  {
    single_instance::Handover mine{hooks_.launch_args, hooks_.launch_dir};
    auto claimed = single_instance::claim(options_.instance_dir.value_or(single_instance::default_dir()), mine);
    if (!claimed) {
      log()->warn("single_instance: running without the guard: {}", claimed.error());
    } else if (std::holds_alternative<single_instance::HandedOver>(*claimed)) {
      app::exit_process(0);
    } else {
      listener = std::get<int>(*claimed);
    }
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

void GtkFramework::create_view() {
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context_, bridge::kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkFramework*>(self)->on_scheme_request(request); },
      this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, bridge::kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bridge::kScheme);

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

// ── the channel ──

void GtkFramework::on_command(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) return answer_now(reply, commands::fail("the command message is not text"));
  gchar* text = jsc_value_to_string(value);
  auto message = bridge::decode_message(text);
  g_free(text);
  if (!message) return answer_now(reply, commands::fail(message.error()));

  // Only the program's own page may command; a page that got into the main frame any other
  // way is refused like a framework call outside the permissions.
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !bridge::is_own_uri(uri) || bridge::is_framework_call(message->cmd))
    return answer_now(reply, commands::fail(bridge::not_allowed_text(message->cmd)));

  auto pending = PageReply::hold(reply, *loop_);
  std::string name = message->cmd;
  auto respond = [pending, loop = loop_.get()](commands::Reply r) {
    if (loop->is_main_thread()) return pending->answer(r);
    // Not reached through the registry (it answers on the main thread); kept safe regardless.
    loop->post([pending, r = std::move(r)] { pending->answer(r); });
  };
  commands::Invocation invocation{std::move(message->cmd), std::move(message->args), window_, std::move(respond)};
  if (!registry_->dispatch(std::move(invocation))) pending->answer(commands::fail(commands::not_found_text(name)));
}

void GtkFramework::dispatch_dom_event(std::string_view type, const nlohmann::ordered_json& detail) {
  if (!view_) return;
  auto script = bridge::dom_event_script(type, detail);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), bridge::kWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkFramework::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve(description_->files, path ? path : "");
  if (!asset) {
    GError* error = g_error_new_literal(g_quark_from_static_string("sorvanta"), 1, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto size = static_cast<gint64>(asset->body.size());
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ── window services ──

void* GtkFramework::main_window() { return window_; }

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
    finish_waiters(state);
  }
}

void GtkFramework::finish_waiters(bool state) {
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

// ── drag and drop ──
// WebKitGTK does not give the page the paths of dropped files, so file drags are taken from
// the view and reported through the bridge; drags inside the page stay with WebKit.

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
  if (d.leave_source) g_source_remove(std::exchange(d.leave_source, 0));
  d.active = true;
  d.x = x, d.y = y;
  if (!d.requested) {
    d.requested = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (d.entered) {
    self->dispatch_dom_event("sorvanta:drag", {{"type", "over"}, {"position", position(x, y)}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkFramework::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer p) {
  auto* self = static_cast<GtkFramework*>(p);
  if (!self->drag_.active || !is_file_drag(widget, context)) return;
  // GTK sends a leave before every drop: report it only when no drop follows.
  if (self->drag_.leave_source) return;
  self->drag_.leave_source = g_idle_add(
      +[](gpointer q) -> gboolean {
        auto* s = static_cast<GtkFramework*>(q);
        s->drag_.leave_source = 0;
        if (s->drag_.dropping) return G_SOURCE_REMOVE;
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
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (const guchar* raw = gtk_selection_data_get_data(data); raw && gtk_selection_data_get_length(data) > 0)
    paths = bridge::paths_from_uri_list(
        std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(gtk_selection_data_get_length(data))));
  if (d.dropping) {
    self->dispatch_dom_event("sorvanta:drag", {{"type", "drop"}, {"paths", paths}, {"position", position(d.x, d.y)}});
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

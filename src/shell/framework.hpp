#pragma once
// The application framework on GTK 3 and WebKitGTK 4.1: the one main window with its web
// view in an overlay, the program's own scheme serving the embedded files, the command
// channel into the registry, events into the page, drag and drop, the open-file dialog,
// full screen, window-state persistence and the single-instance guard.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/registry.hpp"
#include "shell/glib_loop.hpp"
#include "control/main_window.hpp"
#include "app/startup.hpp"
#include "shell/video_host.hpp"
#include "shell/window_state.hpp"

namespace shell {

// How long a full-screen switch waits for the window manager's confirmation.
inline constexpr unsigned kFullscreenWaitMs = 2000;

struct Options {
  // The document the web view loads first; test programs load their own pages.
  std::string start_path = "/index.html";
  // Rows added to the command table (test programs add their own probes).
  std::vector<commands::Command> extra_commands;
  // The native video view's installation, run by the set-up step.
  VideoInstaller video_installer;
  // Where the single-instance socket lives (single_instance::default_dir() when unset).
  std::optional<std::filesystem::path> instance_dir;
  // Set when the program's loader has already claimed the guard and run the claimed hook
  // (framework_loader.hpp); the listening socket it got, if any.
  bool instance_claimed = false;
  std::optional<int> instance_listener;
  // Where the window state is kept (window_state_path() when unset).
  std::optional<std::filesystem::path> window_state_file;
  // The folder of the page extension (page_extension/page_extension.hpp); without it, events
  // reach the page through calls of the bridge's function.
  std::optional<std::filesystem::path> page_extension_dir;
};

class GtkFramework final : public app::Framework, public main_window::WindowHost, public VideoHost {
 public:
  explicit GtkFramework(Options options = {});

  // app::Framework
  std::expected<void, std::string> build(const app::Description& description, app::App& app, app::Hooks hooks) override;
  int run() override;
  void install_video_view() override;

  // main_window::WindowHost
  void* main_window() override;
  void unminimize(void* window) override;
  std::expected<void, std::string> show(void* window) override;
  void focus(void* window) override;
  std::expected<bool, std::string> is_fullscreen(void* window) override;
  void set_fullscreen(void* window, bool on, std::function<void(std::expected<void, std::string>)> done) override;
  std::expected<double, std::string> scale_factor(void* window) override;
  void choose_file(const std::array<main_window::FileFilter, 4>& filters,
                   std::function<void(main_window::ChosenFile)> done) override;

  // VideoHost
  GtkWindow* window() override { return window_; }
  GtkOverlay* overlay() override { return overlay_; }
  GtkWidget* web_view() override { return GTK_WIDGET(view_); }
  int scale_factor() override;

  // Ends the event loop with `code` (main thread).
  void request_exit(int code);
  GlibLoop& loop() { return *loop_; }
  // The sink the back end's events reach the page through (after build()).
  app::EventSink* events() { return events_.get(); }
  // How often the page was loaded again after its process died (main thread).
  unsigned page_reloads() const { return page_reloads_; }
  // Whether events go the page extension's way (main thread).
  bool page_extension_ready() const { return page_extension_ready_; }
  // Dispatches a DOM event of `type` on the page's window from the bridge's world, with
  // `detail` as its JSON text (main thread).
  void dispatch_dom_event(std::string_view type, const nlohmann::ordered_json& detail);
  void dispatch_dom_event_text(std::string_view type, std::string detail);
  // Several events of one `type` in one call into the page, dispatched in this order.
  void dispatch_dom_events_text(std::string_view type, std::vector<std::string> details);

 private:
  struct Waiter {
    bool target;
    std::function<void(std::expected<void, std::string>)> done;
    guint timeout = 0;
  };
  struct Drag {
    bool active = false;
    bool entered = false;
    bool dropping = false;
    bool requested = false;
    double x = 0, y = 0;
    guint leave_source = 0;
  };

  void create_view();
  void create_window(const app::WindowConfig& config);
  void connect_drag_and_drop();
  void on_command(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_scheme_request(WebKitURISchemeRequest* request);
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  void on_window_state(GdkEventWindowState* event);
  void use_page_background(const std::string& css_colour);
  void on_close_request();
  // Answers the switches waiting for `state`; whether there was any.
  bool finish_waiters(bool state);
  void remember_geometry();
  void save_window_state();
  std::string start_uri() const;

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer);

  Options options_;
  app::Hooks hooks_;
  const app::Description* description_ = nullptr;
  app::App* app_ = nullptr;
  std::unique_ptr<GlibLoop> loop_;
  std::unique_ptr<app::EventSink> events_;
  std::unique_ptr<commands::Registry> registry_;
  GMainLoop* main_loop_ = nullptr;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkOverlay* overlay_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkCssProvider* window_background_ = nullptr;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  Drag drag_;
  WindowState geometry_;
  std::filesystem::path window_state_file_;
  bool video_installed_ = false;
  unsigned page_reloads_ = 0;
  // The page extension said that it serves the view's current web process.
  bool page_extension_ready_ = false;
};

}  // namespace shell

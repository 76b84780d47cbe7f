/*
 * Carries out the page's window commands: full screen, first showing, the start-up file, the file
 * dialog and web addresses. Full-screen switches finish later, so those commands answer through a
 * Responder from the host's callback, after reading back the state the window really has. That
 * state is stored in the shared full-screen flag. choose_file instead blocks its own thread until
 * the dialog answers.
 */
#include "control/window_commands.hpp"

#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "commands/event_names.hpp"
#include "commands/main_loop.hpp"
#include "commands/shared.hpp"
#include "control/file_dialog.hpp"
#include "control/main_window.hpp"
#include "control/open_url.hpp"
#include "settings/config.hpp"

namespace main_window {

using commands::Call;
using commands::Reply;
using commands::Responder;
using nlohmann::json;

namespace {

auto log() { return logging::get("main_window"); }

// The main window, or the answer "main window not found".
void* find_window(app::App& app) {
  // Null both without window services and when no window exists; the caller words the error.
  return app.window_host ? app.window_host->main_window() : nullptr;
}

std::string no_host_text() { return "the window services are not available"; }

// Reads the state back after a switch and answers it, stored in FullscreenFlag.
void answer_state(Call& call, void* window, const Responder& done) {
  auto state = call.app.window_host->is_fullscreen(window);
  if (!state) return done(commands::fail(state.error()));
  if (call.app.fullscreen) call.app.fullscreen->value.store(*state);
  done(commands::ok(*state));
}

void switch_then_answer(Call& call, void* window, bool on, Responder done) {
  auto* host = call.app.window_host;
  auto& app = call.app;
  // The callback runs later, so it captures the app, the window and a copy of the responder, not
  // the call. No full-screen event is sent on this path; the caller learns the state from the
  // answer.
  host->set_fullscreen(window, on, [&app, window, done](std::expected<void, std::string> switched) {
    if (!switched) return done(commands::fail(switched.error()));
    auto state = app.window_host->is_fullscreen(window);
    if (!state) return done(commands::fail(state.error()));
    if (app.fullscreen) app.fullscreen->value.store(*state);
    done(commands::ok(*state));
  });
}

bool start_fullscreen_wish() {
  auto settings = config::load();
  // Settings that are no object, a missing key or a non-boolean value such as the string "true"
  // all count as no wish.
  if (!settings.is_object()) return false;
  auto it = settings.find("startFullscreen");
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<std::string> check_labels(const nlohmann::json& value) {
  auto decoded = decode_labels(value);
  // The result is turned round: nullopt means the labels decode, a string is the reason they do
  // not.
  if (decoded) return std::nullopt;
  return decoded.error();
}

void set_fullscreen(Call& call, Responder done) {
  if (!call.app.window_host) return done(commands::fail(no_host_text()));
  bool wanted = commands::arg<bool>(call, "fullscreen");
  auto state = call.app.window_host->is_fullscreen(call.window);
  if (!state) return done(commands::fail(state.error()));
  // Already as wanted: no request goes to the window manager, but the state is still stored and
  // answered.
  if (*state == wanted) return answer_state(call, call.window, done);
  switch_then_answer(call, call.window, wanted, std::move(done));
}

void toggle_fullscreen(Call& call, Responder done) {
  if (!call.app.window_host) return done(commands::fail(no_host_text()));
  auto state = call.app.window_host->is_fullscreen(call.window);
  if (!state) return done(commands::fail(state.error()));
  switch_then_answer(call, call.window, !*state, std::move(done));
}

void show_main_window(Call& call, Responder done) {
  auto& app = call.app;
  void* window = find_window(app);
  if (!window) return done(commands::fail("main window not found"));
  auto* host = app.window_host;
  host->unminimize(window);
  // The exchange comes first, so the settings are loaded on the first call only. A page reload
  // finds the flag set and leaves the window's mode alone. The flag stays set even if show fails
  // below.
  bool wish = !START_FULLSCREEN_APPLIED.exchange(true) && start_fullscreen_wish();
  if (auto shown = host->show(window); !shown) return done(commands::fail(shown.error()));
  host->focus(window);
  // Shared by the paths on which the window was shown, including a refused full-screen request,
  // which does not fail the command. A failed show never gets here, so MAIN_SHOWN is not set by
  // it.
  auto finish = [done] {
    startup_guard::MAIN_SHOWN.store(true);
    done(commands::ok());
  };
  if (!wish) return finish();
  host->set_fullscreen(window, true, [&app, window, finish](std::expected<void, std::string> switched) {
    if (!switched) {
      log()->warn("could not start in full screen: {}", switched.error());
      return finish();
    }
    // If the state cannot be read, full screen is assumed, since the request itself succeeded.
    bool state = app.window_host->is_fullscreen(window).value_or(true);
    if (app.fullscreen) app.fullscreen->value.store(state);
    if (app.events) app.events->emit(events::kFullscreen, state);
    finish();
  });
}

Reply get_startup_file(Call& call) {
  if (!call.app.startup) return commands::ok();
  std::lock_guard lock(call.app.startup->mutex);
  call.app.startup->consumed = true;
  // Taking the path leaves nullopt behind, so a second call answers null unless another start has
  // stored a new one.
  auto file = std::exchange(call.app.startup->file, std::nullopt);
  return file ? commands::ok(*file) : commands::ok();
}

// Waits on the pool thread for the dialog's answer.
Reply choose_file(Call& call) {
  auto labels = decode_labels(call.args.at("labels"));
  if (!labels) return commands::fail(labels.error());  // the schema check already refused it
  if (!call.app.window_host) return commands::fail(no_host_text());
  struct Slot {
    std::promise<ChosenFile> promise;
    bool answered = false;
    // Runs when the last reference goes. If the dialog vanished without answering, this fulfils
    // the promise with an error, so the waiting thread wakes.
    ~Slot() {
      if (!answered) promise.set_value(std::unexpected(std::string("receiving on a closed channel")));
    }
  };
  auto slot = std::make_shared<Slot>();
  auto future = slot->promise.get_future();
  call.app.window_host->choose_file(file_filters(*labels), [slot](ChosenFile chosen) {
    // A promise can be set only once; a second set_value would throw.
    if (slot->answered) return;
    slot->answered = true;
    slot->promise.set_value(std::move(chosen));
  });
  // Leaves the callback as the slot's owner. If this reference were kept, a callback destroyed
  // uncalled would not destroy the slot, and the wait below would never end.
  slot.reset();
  // Must not run on the main thread, which has to be free to show the dialog.
  auto chosen = future.get();
  if (!chosen) return commands::fail(chosen.error());
  // Two layers: the error was handled above, and an empty optional, meaning cancelled, answers
  // null.
  return *chosen ? commands::ok(**chosen) : commands::ok();
}


Reply is_fullscreen(Call& call) {
  if (!call.app.window_host) return commands::fail(no_host_text());
  auto state = call.app.window_host->is_fullscreen(call.window);
  return state ? commands::ok(*state) : commands::fail(state.error());
}

// The string argument selects the overload that checks and opens the address, not this command.
Reply open_url(Call& call) { return commands::from_expected(main_window::open_url(commands::arg<std::string>(call, "url"))); }

}  // namespace main_window

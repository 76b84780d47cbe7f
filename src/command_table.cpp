// The command table. One row per command of the page: name, thread, argument schema and
// handler. Arguments are checked against the row before the handler runs, so a handler reads
// them without further checks. Rows are grouped by the subsystem that owns the behaviour.

#include "app.hpp"
#include "config.hpp"
#include "main_window.hpp"

namespace app {

using commands::Arg;
using commands::ArgType;
using commands::Call;
using commands::Command;
using commands::Reply;
using commands::Thread;

namespace {

// Text errors travel as JSON strings.
template <class T>
Reply from_expected(const std::expected<T, std::string>& r) {
  if (!r) return commands::fail(r.error());
  if constexpr (std::is_void_v<T>) return commands::ok();
  else return commands::ok(*r);
}

}  // namespace

std::vector<Command> command_table() {
  std::vector<Command> table{
      // ── application shell and settings ──
      {"app_version", Thread::main, {}, [](Call&) { return commands::ok(kVersion); }},
      {"load_settings", Thread::main, {}, [](Call&) { return commands::ok(config::load_settings()); }},
      {"save_settings", Thread::main, {{"settings", ArgType::any}},
       [](Call& c) { return from_expected(config::save_settings(c.args.at("settings"))); }},
  };
  // ── main window, full screen, file dialog, web addresses ──
  for (auto& row : main_window::commands()) table.push_back(std::move(row));
  return table;
}

}  // namespace app

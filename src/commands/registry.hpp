#pragma once
// The command registry: the one table that maps each command name of the page to its
// handler, decodes the JSON argument object by each row's schema before the handler runs,
// and runs main-thread commands one at a time in arrival order and pool commands on the
// worker pool. The framework (shell/) hands every invocation to dispatch().

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <unordered_map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {
struct App;
class MainLoop;
}  // namespace app

namespace commands {

enum class Thread { main, pool };

// Argument types of the contract. Integers must be whole JSON numbers within their width;
// `number` is any JSON number; `any` is any JSON value; `record` is checked by the row's
// check function.
enum class ArgType { boolean, i32, u16, u32, i64, usize, number, string, any, record };

// Checks a record argument; answers the reader's message when it does not decode.
using RecordCheck = std::function<std::optional<std::string>(const nlohmann::json&)>;

struct Arg {
  std::string key;
  ArgType type;
  bool optional = false;
  std::string record = {};  // the record's name (type == record)
  RecordCheck check = {};
};

// Answer or error, each one JSON value (a string for text errors, an object with `kind` for
// the object errors). Records keep the key order they were built with.
using Reply = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;
using Responder = std::function<void(Reply)>;

inline Reply ok(nlohmann::ordered_json value = nullptr) { return Reply(std::move(value)); }
inline Reply fail(nlohmann::ordered_json error) { return std::unexpected(std::move(error)); }

// What a handler receives. `args` has passed the row's schema: every required key is there
// with its type, optional keys are absent or null.
struct Call {
  std::string_view name;
  const nlohmann::json& args;
  app::App& app;
  void* window;  // the calling window (opaque to the back end)
};

using Handler = std::function<Reply(Call&)>;
// A main-thread command that answers later (full screen waits for the window manager). The
// next main-thread command starts only after `done` ran; `done` may be called from any
// thread, exactly once.
using DeferredHandler = std::function<void(Call&, Responder done)>;

struct Command {
  std::string name;
  Thread thread;
  std::vector<Arg> args;
  Handler handler;
  DeferredHandler deferred = {};  // instead of handler, for main-thread commands only
};

// The error of one value of a plain argument type (every type but `any` and `record`), none
// when it reads as that type.
std::optional<std::string> check_plain_value(const nlohmann::json& value, ArgType type);

// The contract's name of an argument's type ("bool", "u32", "any", or the record's name).
std::string type_label(const Arg& arg);

// Decodes `args` against the schema; the error text of the first argument that fails.
std::optional<std::string> check_args(const Command& command, const nlohmann::json& args);

// Helpers for handlers reading checked arguments.
template <class T>
T arg(const Call& call, std::string_view key) {
  return call.args.at(std::string(key)).get<T>();
}
template <class T>
std::optional<T> opt_arg(const Call& call, std::string_view key) {
  auto it = call.args.find(std::string(key));
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

struct Invocation {
  std::string name;
  nlohmann::json args;  // an object; anything else counts as {}
  void* window = nullptr;
  // Called on the main thread, exactly once, and released there: the registry never lets a
  // responder reach another thread (it may hold the web view's reply).
  Responder respond;
};

// How many commands have been answered, counted on the main thread as each answer goes out.
// The status publisher sends its next status and meter values after every answer even when
// they have not changed, so a guess the page made while waiting for the answer is corrected.
extern std::atomic<std::uint64_t> ANSWERED;

class Registry {
 public:
  using PoolPost = std::function<void(std::function<void()>)>;

  Registry(std::vector<Command> table, app::App& app, app::MainLoop& loop, PoolPost pool);

  // Main thread. False for an unknown name (nothing answered: the framework answers
  // "Command {} not found"); otherwise the invocation is answered through its responder,
  // at once or later.
  bool dispatch(Invocation invocation);

  const std::vector<Command>& table() const { return table_; }
  const Command* find(std::string_view name) const;

 private:
  void run_main_queue();
  // Parks a responder on the main thread and answers the number that stands for it.
  std::uint64_t park(Responder respond);
  // Any thread: hands the answer of a parked responder to the main thread.
  void answer_parked(std::uint64_t id, Reply reply, bool deferred);
  // Main thread: takes the parked responder out, answers and releases it.
  void finish_parked(std::uint64_t id, Reply reply, bool deferred);

  std::vector<Command> table_;
  app::App& app_;
  app::MainLoop& loop_;
  PoolPost pool_;
  struct Pending {
    const Command* command;
    Invocation invocation;
  };
  std::deque<Pending> main_queue_;
  bool main_busy_ = false;
  // The responders of pool and deferred commands while their answer is outstanding; only the
  // main thread touches this table. A job that the loop no longer takes leaves its responder
  // here rather than releasing it on the thread that answered.
  std::unordered_map<std::uint64_t, Responder> parked_;
  std::uint64_t next_parked_ = 0;
};

// Text errors travel as JSON strings.
template <class T>
Reply from_expected(const std::expected<T, std::string>& r) {
  if (!r) return fail(r.error());
  if constexpr (std::is_void_v<T>) return ok();
  else return ok(*r);
}

// How the argument errors describe a value: `string "x"`, `integer `5``, `boolean `true``,
// `sequence`, `map`.
std::string describe(const nlohmann::json& value);
// "invalid type: {described value}, expected {expected}"; the record readers use it too.
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

// The texts the page sees for refused invocations.
std::string not_found_text(std::string_view name);           // "Command {} not found"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);

}  // namespace commands

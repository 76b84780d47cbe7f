/*
 * Checks each command's JSON arguments against its row and carries the reply back on the main
 * thread. dispatch looks the name up, then either parks the responder and gives the pool a job, or
 * appends to the queue that run_main_queue drains. Pool and deferred replies come back through
 * answer_parked, which posts finish_parked to the main loop, where the responder is found again by
 * its number. The queue, parked_ and main_busy_ have no lock and rely on being touched from the
 * main thread alone. Jobs hold this and pointers into table_, so the registry must outlive them
 * and the table must not change.
 */
#include "commands/registry.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json_util.hpp"
#include "commands/main_loop.hpp"

namespace commands {

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    default: return "value";
  }
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

namespace {

std::string_view expected_name(ArgType t) {
  switch (t) {
    case ArgType::boolean: return "a boolean";
    case ArgType::i32: return "i32";
    case ArgType::u16: return "u16";
    case ArgType::u32: return "u32";
    case ArgType::i64: return "i64";
    case ArgType::usize: return "usize";
    case ArgType::number: return "f64";
    case ArgType::string: return "a string";
    default: return "a value";
  }
}

std::string type_error(const nlohmann::json& v, ArgType t) { return invalid_type_text(v, expected_name(t)); }

std::optional<std::string> check_integer(const nlohmann::json& v, ArgType t) {
  if (!v.is_number()) return type_error(v, t);
  long double value;
  if (v.is_number_unsigned()) value = static_cast<long double>(v.get<std::uint64_t>());
  else if (v.is_number_integer()) value = static_cast<long double>(v.get<std::int64_t>());
  else {
    double d = v.get<double>();
    // 5.0 goes on as 5, while 5.5 is refused as a wrong type. Infinity needs its own test because
    // it equals its own floor.
    if (!std::isfinite(d) || std::floor(d) != d) return type_error(v, t);
    value = d;
  }
  // lo stays 0 for the unsigned types, so -1 for a u32 is an "invalid value", as is 65536 for a
  // u16, whose upper bound is 65535.
  long double lo = 0, hi = 0;
  switch (t) {
    case ArgType::i32: lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max(); break;
    case ArgType::u16: hi = std::numeric_limits<std::uint16_t>::max(); break;
    case ArgType::u32: hi = std::numeric_limits<std::uint32_t>::max(); break;
    case ArgType::i64: lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max(); break;
    default: hi = static_cast<long double>(std::numeric_limits<std::size_t>::max()); break;
  }
  if (value < lo || value > hi)
    return fmt::format("invalid value: {}, expected {}", describe(v), expected_name(t));
  return std::nullopt;
}

std::optional<std::string> check_value(const Arg& a, const nlohmann::json& v) {
  switch (a.type) {
    case ArgType::boolean: return v.is_boolean() ? std::nullopt : std::optional(type_error(v, a.type));
    case ArgType::string: return v.is_string() ? std::nullopt : std::optional(type_error(v, a.type));
    case ArgType::number: return v.is_number() ? std::nullopt : std::optional(type_error(v, a.type));
    case ArgType::any: return std::nullopt;
    // A record row without a check function accepts whatever value it is given.
    case ArgType::record: return a.check ? a.check(v) : std::nullopt;
    default: return check_integer(v, a.type);
  }
}

}  // namespace

std::optional<std::string> check_plain_value(const nlohmann::json& value, ArgType type) {
  // This Arg has no check function, so `any` and `record` would answer no error here whatever the
  // value.
  return check_value(Arg{"", type}, value);
}

std::string type_label(const Arg& a) {
  switch (a.type) {
    case ArgType::boolean: return "bool";
    case ArgType::i32: return "i32";
    case ArgType::u16: return "u16";
    case ArgType::u32: return "u32";
    case ArgType::i64: return "i64";
    case ArgType::usize: return "usize";
    case ArgType::number: return "number";
    case ArgType::string: return "string";
    case ArgType::any: return "any";
    case ArgType::record: return a.record;
  }
  return "?";
}

std::optional<std::string> check_args(const Command& command, const nlohmann::json& args) {
  // Only the keys of the row are looked up; further keys in args pass unnoticed.
  for (const auto& a : command.args) {
    auto it = args.is_object() ? args.find(a.key) : args.end();
    const bool absent = !args.is_object() || it == args.end();
    if (absent || it->is_null()) {
      if (a.optional) continue;
      // An explicit null for a required `any` argument is a value (save_settings(null)).
      if (!absent && a.type == ArgType::any) continue;
      if (absent) return invalid_args_text(a.key, command.name, missing_key_text(command.name, a.key));
    }
    // A null for a required key also arrives here, so a u32 answers "invalid type: null, expected
    // u32" instead of a missing key.
    if (auto err = check_value(a, *it)) return invalid_args_text(a.key, command.name, *err);
  }
  return std::nullopt;
}

std::atomic<std::uint64_t> ANSWERED{0};

Registry::Registry(std::vector<Command> table, app::App& app, app::MainLoop& loop, PoolPost pool)
    : table_(std::move(table)), app_(app), loop_(loop), pool_(std::move(pool)) {}

const Command* Registry::find(std::string_view name) const {
  for (const auto& c : table_)
    if (c.name == name) return &c;
  return nullptr;
}

std::uint64_t Registry::park(Responder respond) {
  // Numbers start at 1 and only go up, so a late second answer cannot reach the responder of
  // another command.
  const auto id = ++next_parked_;
  parked_.emplace(id, std::move(respond));
  return id;
}

void Registry::answer_parked(std::uint64_t id, Reply reply, bool deferred) {
  // Always through the loop, even on the main thread, so the main queue is never re-entered
  // from inside a handler.
  loop_.post([this, id, deferred, reply = std::move(reply)]() mutable { finish_parked(id, std::move(reply), deferred); });
}

void Registry::finish_parked(std::uint64_t id, Reply reply, bool deferred) {
  auto it = parked_.find(id);
  if (it == parked_.end()) return;  // a deferred handler that answered twice
  // Taken out and erased before the call, because a responder that dispatches another command may
  // park one, and that insertion can invalidate the iterator.
  Responder respond = std::move(it->second);
  parked_.erase(it);
  respond(std::move(reply));
  // Releases what the responder holds before the next queued command starts.
  respond = nullptr;
  ++ANSWERED;
  // Only a deferred command holds the main queue. Clearing the flag for a pool reply would let the
  // next command start while a deferred one is still unanswered.
  if (deferred) {
    main_busy_ = false;
    run_main_queue();
  }
}

bool Registry::dispatch(Invocation invocation) {
  const Command* command = find(invocation.name);
  if (!command) return false;
  if (!invocation.args.is_object()) invocation.args = nlohmann::json::object();

  if (command->thread == Thread::pool) {
    // The job carries the name, the arguments and the window, never the responder.
    const auto id = park(std::move(invocation.respond));
    pool_([this, command, id, args = std::move(invocation.args), window = invocation.window]() mutable {
      Reply reply;
      if (auto err = check_args(*command, args)) {
        reply = fail(*err);
      } else {
        // Call refers to the args owned by this job, so a handler must not keep the reference
        // after it returns.
        Call call{command->name, args, app_, window};
        // A throwing handler still yields a reply; without one the parked responder would stay in
        // parked_ unanswered.
        try {
          reply = command->handler(call);
        } catch (const std::exception& e) {
          reply = fail(fmt::format("{} failed: {}", command->name, e.what()));
        }
      }
      answer_parked(id, std::move(reply), false);
    });
    return true;
  }

  main_queue_.push_back({command, std::move(invocation)});
  run_main_queue();
  return true;
}

void Registry::run_main_queue() {
  // The flag is read again on every turn: with a deferred A queued before B, the loop stops after
  // starting A, and finish_parked resumes it for B.
  while (!main_busy_ && !main_queue_.empty()) {
    // Moved out and popped before the handler runs, so the invocation stays in place even if the
    // queue grows meanwhile.
    auto pending = std::move(main_queue_.front());
    main_queue_.pop_front();
    const Command& command = *pending.command;
    auto& inv = pending.invocation;
    if (auto err = check_args(command, inv.args)) {
      inv.respond(fail(*err));
      ++ANSWERED;
      continue;
    }
    Call call{command.name, inv.args, app_, inv.window};
    if (command.deferred) {
      // Set before the handler is called, so that a command dispatched from inside it waits in the
      // queue.
      main_busy_ = true;
      // `done` may travel to any thread: it holds only the number of the parked responder.
      const auto id = park(std::move(inv.respond));
      // All copies of `done` share this flag and the first call wins. If a handler calls `done`
      // and then throws, the error reply from the catch below is dropped.
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto done = [this, once, id](Reply reply) {
        if (once->exchange(true)) return;
        answer_parked(id, std::move(reply), true);
      };
      try {
        // call and the args it refers to end with this turn of the loop, so a handler that
        // finishes later must copy what it still needs.
        command.deferred(call, done);
      } catch (const std::exception& e) {
        done(fail(fmt::format("{} failed: {}", command.name, e.what())));
      }
      continue;
    }
    Reply reply;
    try {
      reply = command.handler(call);
    } catch (const std::exception& e) {
      reply = fail(fmt::format("{} failed: {}", command.name, e.what()));
    }
    inv.respond(std::move(reply));
    ++ANSWERED;
  }
}

}  // namespace commands

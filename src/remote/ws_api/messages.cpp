/*
 * Parses one JSON text into a request, hands it to the branch for its method and builds the reply
 * from the outcome. The branches share the client table, where "auth" sets the flag that a later
 * "set" looks up by client id, and "subscribe" edits the path list. Each branch hands back an
 * outcome, and only the end of the dispatch turns it into JSON.
 */
#include "remote/ws_api/messages.hpp"

#include <algorithm>

#include "base/json_util.hpp"
#include "remote/ws_api/tree.hpp"

namespace ws_api {
namespace {

struct Request {
  nlohmann::json msg_id = nullptr;
  std::string method;
  std::string path;
  nlohmann::json payload = nullptr;
  std::string token;
};

std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Never fails: a member that is missing or of the wrong type keeps its default. The text [1] gives
// an empty method, so it is answered with code 1203 and a null msgID.
Request read_request(const nlohmann::json& value) {
  Request r;
  if (!value.is_object()) return r;
  if (auto it = value.find("msgID"); it != value.end()) r.msg_id = *it;
  if (auto it = value.find("payload"); it != value.end()) r.payload = *it;
  r.method = text_member(value, "method");
  r.path = text_member(value, "path");
  r.token = text_member(value, "token");
  return r;
}

const char* error_text(int code) {
  switch (code) {
    case kInvalidPath: return "invalid path";
    case kAuthRequired: return "authentication required";
    case kAuthFailed: return "authentication failed";
    default: return "invalid params";
  }
}

// With neither member set it is a success without payload.
struct Outcome {
  std::optional<nlohmann::json> payload;
  std::optional<std::pair<int, std::string>> error;
};

Outcome failure(int code, std::string message = {}) {
  return Outcome{std::nullopt, std::pair{code, message.empty() ? std::string(error_text(code)) : std::move(message)}};
}

// The authorisation is checked before the path, so an unauthorised client gets kAuthRequired
// whatever path it names.
Outcome do_set(Inner& inner, std::uint32_t id, const Request& r, std::string_view path) {
  bool authed = false;
  {
    std::lock_guard lock(inner.clients_mutex);
    auto it = inner.clients.find(id);
    authed = it != inner.clients.end() && it->second.authed;
  }
  if (!authed) return failure(kAuthRequired);
  // The value read is thrown away; the call only tests that the path exists.
  if (!read(inner, path)) return failure(kInvalidPath);
  auto op = parse_write(path, r.payload);
  if (!op) return failure(kInvalidParams);
  bool playing = false, paused = false;
  {
    std::lock_guard lock(inner.snapshot_mutex);
    playing = inner.snapshot.playing;
    paused = inner.snapshot.paused;
  }
  if (auto done = apply_write(inner.control, playing, paused, *op); !done) return failure(kInvalidParams, done.error());
  // Echoes the value asked for, not one read back from the player.
  return Outcome{r.payload, std::nullopt};
}

Outcome do_subscription(Inner& inner, std::uint32_t id, bool subscribe, std::string_view path) {
  // Done before the lock is taken, because read() has a lock of its own and the two must not nest.
  if (!read(inner, path)) return failure(kInvalidPath);
  std::lock_guard lock(inner.clients_mutex);
  auto it = inner.clients.find(id);
  if (it == inner.clients.end()) return {};
  auto& subs = it->second.subscriptions;
  if (subscribe) {
    // A path is kept once however often it is subscribed, so a single erase undoes it.
    if (std::find(subs.begin(), subs.end(), path) == subs.end()) subs.emplace_back(path);
  } else {
    std::erase(subs, path);
  }
  return {};
}

Outcome do_auth(Inner& inner, std::uint32_t id, const Request& r) {
  if (!token_matches(inner, r.token)) return failure(kAuthFailed);
  std::lock_guard lock(inner.clients_mutex);
  if (auto it = inner.clients.find(id); it != inner.clients.end()) it->second.authed = true;
  return {};
}

}  // namespace

std::string_view normalise_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

Answer answer(Inner& inner, std::uint32_t id, std::string_view text) {
  auto value = json_util::parse(text);
  if (!value) return {};
  Request r = read_request(*value);
  // A view into r.path: r must stay alive and its path unmoved until the reply is built.
  std::string_view path = normalise_path(r.path);

  Outcome outcome;
  if (r.method == "get") {
    if (auto v = read(inner, path)) outcome.payload = std::move(*v);
    else outcome = failure(kInvalidPath);
  } else if (r.method == "set") {
    outcome = do_set(inner, id, r, path);
  } else if (r.method == "subscribe" || r.method == "unsubscribe") {
    outcome = do_subscription(inner, id, r.method == "subscribe", path);
  } else if (r.method == "auth") {
    outcome = do_auth(inner, id, r);
  } else {
    outcome = failure(kInvalidPath);
  }

  nlohmann::json reply = nlohmann::json::object();
  if (outcome.error) reply["error"] = {{"code", outcome.error->first}, {"message", outcome.error->second}};
  reply["method"] = r.method;
  reply["msgID"] = std::move(r.msg_id);
  // The path goes back in its cut form: "/a/b/" returns as "/a/b", and "/" becomes empty and is
  // left out.
  if (!path.empty()) reply["path"] = path;
  if (outcome.payload) reply["payload"] = std::move(*outcome.payload);
  reply["success"] = !outcome.error;
  Answer a;
  a.auth_failed = r.method == "auth" && outcome.error.has_value();
  // With the default handler, dump() throws on invalid UTF-8; here such bytes are replaced.
  a.reply = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return a;
}

void handle_incoming(Inner& inner, std::uint32_t id, std::string_view text) {
  auto a = answer(inner, id, text);
  if (a.reply) send_to(inner, id, std::move(*a.reply));
}

}  // namespace ws_api

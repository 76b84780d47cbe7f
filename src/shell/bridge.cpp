#include "shell/bridge.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "base/json_util.hpp"

namespace shell::bridge {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.sorvanta;
  const reply = (detail) => window.dispatchEvent(new CustomEvent("sorvanta:reply", { detail }));
  window.addEventListener("sorvanta:invoke", (event) => {
    let request;
    try {
      request = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (!request || typeof request !== "object") return;
    const id = request.id;
    const args = request.args && typeof request.args === "object" ? request.args : {};
    // The back end answers with the envelope's text as the reply's message; anything else
    // that settles the call (WebKit's own failures) becomes an error with its text.
    const settle = (text) => {
      let answer = null;
      try {
        answer = JSON.parse(text);
      } catch {}
      if (answer && typeof answer === "object" && typeof answer.ok === "boolean") reply(JSON.stringify({ id, ...answer }));
      else reply(JSON.stringify({ id, ok: false, error: String(text) }));
    };
    handler.postMessage(JSON.stringify({ cmd: String(request.cmd), args })).then(
      (answer) => settle(answer),
      (error) => settle((error && error.message) || error));
  });
  const mark = () => { document.documentElement.dataset.sorvantaBridge = "1"; };
  if (document.documentElement) mark();
  else document.addEventListener("DOMContentLoaded", mark, { once: true });
})();
)JS";

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view script() { return kScript; }

std::expected<Message, std::string> decode_message(std::string_view text) {
  auto j = json_util::parse(text);
  if (!j || !j->is_object()) return std::unexpected(std::string("the command message is not a JSON object"));
  auto cmd = j->find("cmd");
  if (cmd == j->end() || !cmd->is_string()) return std::unexpected(std::string("the command message has no name"));
  Message m{cmd->get<std::string>(), nlohmann::json::object()};
  if (auto args = j->find("args"); args != j->end() && args->is_object()) m.args = std::move(*args);
  return m;
}

std::string encode_reply(const commands::Reply& reply) {
  using nlohmann::ordered_json;
  if (reply) return dump(ordered_json{{"ok", true}, {"value", *reply}});
  return dump(ordered_json{{"ok", false}, {"error", reply.error()}});
}

std::string_view dom_event_body() { return "window.dispatchEvent(new CustomEvent(type, { detail }));"; }

std::string detail_text(const nlohmann::ordered_json& detail) { return dump(detail); }

std::string event_detail_text(std::string_view name, const nlohmann::ordered_json& payload) {
  std::string text = R"({"event":)";
  text += dump(std::string(name));
  text += R"(,"payload":)";
  text += dump(payload);
  text += '}';
  return text;
}

bool is_framework_call(std::string_view cmd) { return cmd.starts_with("plugin:"); }

std::string not_allowed_text(std::string_view cmd) { return fmt::format("Command {} not allowed by ACL", cmd); }

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    auto nl = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, nl);
    uri_list = nl == std::string_view::npos ? std::string_view{} : uri_list.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string uri(line);
    if (g_str_has_prefix(uri.c_str(), "file:")) {
      if (gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
      continue;
    }
    paths.push_back(std::move(uri));
  }
  return paths;
}

bool is_own_uri(std::string_view uri) { return uri.starts_with(std::string(kScheme) + "://"); }

}  // namespace shell::bridge

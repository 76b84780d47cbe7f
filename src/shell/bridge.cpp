/*
 * Translates between the page's JSON text and the back end's types, in both directions. The
 * injected script posts a command, decode_message checks its shape, and encode_reply makes the
 * envelope that the script passes to the page under the request's id. Back-end events go to the
 * page as text from detail_text or event_detail_text. The functions keep no state between calls,
 * and the JSON values they write go through one dump that tolerates invalid UTF-8.
 */
#include "shell/bridge.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "base/json_util.hpp"

namespace shell::bridge {

namespace {

// The JS delimiter is needed because the script contains a closing parenthesis followed by a
// quote, which would end a plain raw string. The invoke listener is installed before the root gets
// its sorvantaBridge mark, so a page that sees the mark can already send. Both outcomes of
// postMessage go through settle, because an envelope may arrive as the message of a rejection.
constexpr std::string_view kScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.sorvanta;
  // The page's background as opaque sRGB ("rgb(r,g,b)"): a canvas converts whatever form the
  // style sheet gives (oklch, a name, hex). Before the style sheet applies, a dark page gets
  // the splash's dark fallback, a light one nothing.
  const pageBackground = () => {
    const root = document.documentElement;
    try {
      const ctx = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
      ctx.fillStyle = "rgba(0,0,0,0)";
      ctx.fillStyle = getComputedStyle(document.body || root).backgroundColor;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      if (a === 255) return `rgb(${r},${g},${b})`;
    } catch {}
    return root && root.dataset.mode === "dark" ? "rgb(14,14,20)" : undefined;
  };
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
    const message = { cmd: String(request.cmd), args };
    // The window is shown on the page's request; it takes the page's background first, so
    // that what it shows before WebKit's first frame is already the theme's colour.
    if (message.cmd === "show_main_window") {
      const background = pageBackground();
      if (background) message.background = background;
    }
    handler.postMessage(JSON.stringify(message)).then(
      (answer) => settle(answer),
      (error) => settle((error && error.message) || error));
  });
  const mark = () => { document.documentElement.dataset.sorvantaBridge = "1"; };
  if (document.documentElement) mark();
  else document.addEventListener("DOMContentLoaded", mark, { once: true });
})();
)JS";

// The library's default handler throws on invalid UTF-8; with replace, a stray byte becomes U+FFFD
// and the rest of the text still gets through.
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
  Message m{cmd->get<std::string>(), nlohmann::json::object(), std::nullopt};
  // Missing args, or args of another type, leave the empty object from above in place, so m.args
  // is an object in every decoded message.
  if (auto args = j->find("args"); args != j->end() && args->is_object()) m.args = std::move(*args);
  // A background that is not a string or is longer than 64 bytes is dropped, and the command
  // itself still goes through.
  if (auto bg = j->find("background"); bg != j->end() && bg->is_string() && bg->get_ref<const std::string&>().size() <= 64)
    m.background = bg->get<std::string>();
  return m;
}

std::string encode_reply(const commands::Reply& reply) {
  using nlohmann::ordered_json;
  if (reply) return dump(ordered_json{{"ok", true}, {"value", *reply}});
  return dump(ordered_json{{"ok", false}, {"error", reply.error()}});
}

std::string_view dom_event_body() {
  return page_extension::kDispatchBody;
}

std::string detail_text(const nlohmann::ordered_json& detail) { return dump(detail); }

std::string event_detail_text(std::string_view name, const nlohmann::ordered_json& payload) {
  std::string text = R"({"event":)";
  // Dumping the name adds its quotes and escapes: the name tick with the payload {"n":1} gives
  // {"event":"tick","payload":{"n":1}}.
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
    // Without a newline nl is npos, and substr then takes all that remains as the last line.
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

// The "://" is part of the comparison, so a longer scheme that begins with the same letters does
// not match.
bool is_own_uri(std::string_view uri) { return uri.starts_with(std::string(kScheme) + "://"); }

}  // namespace shell::bridge

// The command channel and the scheme: the page's messages to the registry and the answers
// back, events as DOM events in the bridge world, and the embedded files of the own scheme.
#include "shell/framework.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "shell/assets.hpp"
#include "page_extension/page_extension.hpp"
#include "shell/bridge.hpp"

namespace shell {

namespace {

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
}  // namespace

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

  if (message->cmd == "show_main_window" && message->background) use_page_background(*message->background);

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
  dispatch_dom_event_text(type, bridge::detail_text(detail));
}

void GtkFramework::dispatch_dom_event_text(std::string_view type, std::string detail) {
  std::vector<std::string> details;
  details.push_back(std::move(detail));
  dispatch_dom_events_text(type, std::move(details));
}

namespace {

// Each detail's text goes to GLib as it is, without a copy (a list of thousands of streams is
// megabytes): the variant keeps the string alive until WebKit has sent it.
GVariant* string_variant(std::string&& text) {
  auto* held = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(held->c_str(), held->size() + 1,
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

}  // namespace

void GtkFramework::dispatch_dom_events_text(std::string_view type, std::vector<std::string> details) {
  if (!view_ || details.empty()) return;
  const std::string type_text(type);
  if (page_extension_ready_) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (auto& detail : details) g_variant_builder_add_value(&list, string_variant(std::move(detail)));
    GVariant* parameters = g_variant_new("(s@as)", type_text.c_str(), g_variant_builder_end(&list));
    webkit_web_view_send_message_to_page(view_, webkit_user_message_new(page_extension::kEventsMessage, parameters),
                                         nullptr, nullptr, nullptr);
    return;
  }
  // WebKit takes numbers, strings and dictionaries as arguments, so the list is a dictionary
  // keyed "0", "1", ...: an object whose values JavaScript gives back in that order.
  GVariantDict list;
  g_variant_dict_init(&list, nullptr);
  for (std::size_t i = 0; i < details.size(); ++i)
    g_variant_dict_insert_value(&list, std::to_string(i).c_str(), string_variant(std::move(details[i])));
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, bridge::kTypeArgument, g_variant_new_string(type_text.c_str()));
  g_variant_dict_insert_value(&arguments, bridge::kDetailsArgument, g_variant_dict_end(&list));
  // WebKit reads the arguments during the call and never takes the variant's floating
  // reference: sunk and released here, or every event's text would stay behind.
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&arguments));
  const auto body = bridge::dom_event_body();
  webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()), args,
                                                 bridge::kWorld, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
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

}  // namespace shell

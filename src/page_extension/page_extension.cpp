// The web process's side of the events' way into the page (page_extension.hpp): WebKit's web
// extension entry, one record for each page of the process, and the dispatch of each events
// message in the page's current window. Everything here runs on the web process's main thread.
#include "page_extension/page_extension.hpp"

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

namespace page_extension {
namespace {

// The bridge world's window of one page: its script context, held for as long as the window
// lives, and the dispatch function made in it.
struct Page {
  JSCContext* context = nullptr;
  JSCValue* dispatch = nullptr;
};

WebKitScriptWorld* bridge_world = nullptr;

Page* page_of(WebKitWebPage* page) {
  return static_cast<Page*>(g_object_get_data(G_OBJECT(page), "sorvanta-page"));
}

void release(Page& page) {
  if (page.dispatch) g_object_unref(page.dispatch);
  if (page.context) g_object_unref(page.context);
  page = {};
}

// A new window of the top frame: the old one's context and function go, the new window's are
// made. Frames inside the page get no events.
void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* web_page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  Page* page = page_of(web_page);
  if (!page) return;
  release(*page);
  page->context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!page->context) return;
  const std::string function =
      std::string("(function (") + kTypeArgument + ", " + kDetailsArgument + ") { " + kDispatchBody + " })";
  JSCValue* dispatch = jsc_context_evaluate(page->context, function.c_str(), static_cast<gssize>(function.size()));
  if (dispatch && jsc_value_is_function(dispatch)) {
    page->dispatch = dispatch;
  } else {
    if (dispatch) g_object_unref(dispatch);
    g_warning("the page extension could not make its dispatch function");
  }
  jsc_context_clear_exception(page->context);
}

gboolean on_message(WebKitWebPage* web_page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, kEventsMessage) != 0) return FALSE;
  Page* page = page_of(web_page);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // Events before the page's first window, or of another form, have nobody to reach.
  if (!page || !page->dispatch || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sas)")))
    return TRUE;
  const char* type = nullptr;
  const char** details = nullptr;
  g_variant_get(parameters, "(&s^a&s)", &type, &details);
  JSCValue* list = jsc_value_new_array_from_strv(page->context, details);
  JSCValue* result = jsc_value_function_call(page->dispatch, G_TYPE_STRING, type, JSC_TYPE_VALUE, list, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(list);
  g_free(details);
  // A listener's exception is the page's own; it must not stay on the context.
  jsc_context_clear_exception(page->context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* web_page, gpointer) {
  g_object_set_data_full(G_OBJECT(web_page), "sorvanta-page", new Page, [](gpointer p) {
    auto* page = static_cast<Page*>(p);
    release(*page);
    delete page;
  });
  g_signal_connect(web_page, "user-message-received", G_CALLBACK(on_message), nullptr);
  webkit_web_page_send_message_to_view(web_page, webkit_user_message_new(kReadyMessage, nullptr), nullptr, nullptr,
                                       nullptr);
}

}  // namespace
}  // namespace page_extension

extern "C" [[gnu::visibility("default")]] void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using namespace page_extension;
  // The same world as the program's bridge script: WebKit gives one world to one name.
  bridge_world = webkit_script_world_new_with_name(kWorld);
  g_signal_connect(bridge_world, "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}

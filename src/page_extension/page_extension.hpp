#pragma once
// The events' own way into the page. The program hands each group of DOM events to the web
// process as one WebKit user message; this module, which WebKit loads into every web process
// of the program, dispatches them on the page's window from the bridge's script world, through
// one function made once for each window the page gets. Nothing is parsed, compiled or made
// per event beyond the events themselves, and no script context is let go per event (each
// one let go makes the engine collect its whole heap soon after).
//
// Until the page says that the module serves it (a test program that names no folder for it,
// or a web process just started again), the program calls the bridge's constant function
// instead; the page sees the same events either way, in the order they were sent.
//
// The module is built alone into its folder (kFolder, beside the window module): WebKit loads
// every module in the folder it is given.

namespace page_extension {

// The bridge's script world: the page's own scripts cannot reach what lives there.
inline constexpr const char* kWorld = "sorvanta-bridge";
// Program → page: parameters "(sas)", the events' type and their detail texts in order.
inline constexpr const char* kEventsMessage = "sorvanta:events";
// Page → program, once for each page the module serves, before any of its events.
inline constexpr const char* kReadyMessage = "sorvanta:page-ready";
// The folder the module is built and installed into.
inline constexpr const char* kFolder = "page-extension";
// The body that dispatches a group of events, one DOM event per detail in order, with the
// events' `type` and their `details` (an array, or an object keyed "0", "1", ...: both give
// their values back in that order). The module makes a function of it once in each window of
// the bridge's world; without the module, the program calls it with arguments of these names.
inline constexpr const char* kTypeArgument = "type";
inline constexpr const char* kDetailsArgument = "details";
inline constexpr const char* kDispatchBody =
    "for (const detail of Object.values(details)) window.dispatchEvent(new CustomEvent(type, { detail }));";

}  // namespace page_extension

// The C interface, first half: version, contexts and browsing.

#include <cstddef>
#include <cstring>
#include <new>

#include "handles.hpp"

// The records' layout is part of the interface.
static_assert(sizeof(void*) != 8 || sizeof(ruvo_device_entry) == 48);
// Offsets behind pointer members hold only for 8-byte pointers, so on other targets these checks
// pass unexamined.
static_assert(sizeof(void*) != 8 || offsetof(ruvo_device_entry, ipv4) == 32);
static_assert(sizeof(void*) != 8 || offsetof(ruvo_device_entry, reserved) == 40);
static_assert(sizeof(void*) != 8 || sizeof(ruvo_service_entry) == 40);
static_assert(sizeof(void*) != 8 || offsetof(ruvo_service_entry, ipv4) == 24);
static_assert(sizeof(void*) != 8 || offsetof(ruvo_service_entry, txt) == 32);
// This record and the two below are checked on every target, whatever its pointer size.
static_assert(sizeof(ruvo_channel_entry) == 72 && offsetof(ruvo_channel_entry, name) == 8 &&
              offsetof(ruvo_channel_entry, reserved) == 40);
static_assert(sizeof(ruvo_subscription_entry) == 116 && alignof(ruvo_subscription_entry) == 2 &&
              offsetof(ruvo_subscription_entry, tx_device) == 34 &&
              offsetof(ruvo_subscription_entry, status) == 66 &&
              offsetof(ruvo_subscription_entry, status_text) == 68);
static_assert(sizeof(ruvo_audio_endpoint) == 32 && offsetof(ruvo_audio_endpoint, kind) == 8 &&
              offsetof(ruvo_audio_endpoint, channel_count) == 20 &&
              offsetof(ruvo_audio_endpoint, aux_value) == 24);

namespace ruvo::api {

// Counts a call in progress on the context for as long as the object lives; ruvo_context_destroy
// waits for the count to reach zero before it deletes anything.
context_use::context_use(ruvo_context* ctx) : ctx_(ctx) {
  std::lock_guard lock(ctx_->users_mutex);
  ++ctx_->users;
}

context_use::~context_use() {
  std::lock_guard lock(ctx_->users_mutex);
  // Notified with the mutex held: the waiting destroy needs that mutex to go on, so it cannot
  // delete the condition variable while notify_all is still running.
  if (--ctx_->users == 0) ctx_->users_gone.notify_all();
}

// Holding control keeps ruvo_context_set_interface from changing the string while start reads it.
// A browser that already runs stays on the interface it was started with.
bool start_browser(ruvo_context& ctx) {
  std::lock_guard lock(ctx.control);
  return ctx.browser.start(ctx.interface);
}

}  // namespace ruvo::api

namespace {

// Joins the pairs into one block of NUL-ended strings closed by an extra NUL: a=1 and b=2 become
// "a=1", NUL, "b=2", NUL, NUL. An empty list gives a block that starts with NUL, so a reader stops
// at once.
std::string txt_block(const ruvo::mdns::txt_list& pairs) {
  std::string block;
  for (const auto& [k, v] : pairs) {
    block += k;
    block += '=';
    block += v;
    block += '\0';
  }
  block += '\0';
  return block;
}

}  // namespace

extern "C" {

void ruvo_get_version(int* major, int* minor, int* patch) {
  if (major) *major = RUVO_VERSION_MAJOR;
  if (minor) *minor = RUVO_VERSION_MINOR;
  if (patch) *patch = RUVO_VERSION_PATCH;
}

int ruvo_context_create(ruvo_context** out) {
  if (!out) return RUVO_ERR_ARGUMENT;
  try {
    *out = new ruvo_context;
    return RUVO_OK;
  } catch (...) {
    return RUVO_ERR_CREATE;
  }
}

// Browse and device handles keep a plain pointer to the context, so their last use has to come
// before this call.
void ruvo_context_destroy(ruvo_context* ctx) {
  if (!ctx) return;
  try {
    {
      std::unique_lock lock(ctx->users_mutex);
      ctx->users_gone.wait(lock, [&] { return ctx->users == 0; });
    }
    // This lock ends with the try block, before the delete, because the mutex is a member of the
    // context being deleted.
    std::lock_guard lock(ctx->control);
    ctx->browser.stop();
  } catch (...) {
  }
  delete ctx;
}

// Null means the same as the empty string: any interface. The client's copy is what device queries
// check addresses against, so they follow the change at once, while a running browser keeps its
// interface until it is stopped and started again.
int ruvo_context_set_interface(ruvo_context* ctx, const char* iface) {
  if (!ctx) return RUVO_ERR_ARGUMENT;
  try {
    std::lock_guard lock(ctx->control);
    ctx->interface = iface ? iface : "";
    ctx->client.interface = ctx->interface;
    return RUVO_OK;
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

int ruvo_context_add_service_type(ruvo_context* ctx, const char* type) {
  if (!ctx || !type) return RUVO_ERR_ARGUMENT;
  try {
    // Needs no control lock, as the browser guards its list of types with its own mutex. A running
    // browser asks for the new type from its next browse round on.
    ctx->browser.add_service_type(type);
    return RUVO_OK;
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

int ruvo_context_last_socket_error(ruvo_context* ctx) { return ctx ? ctx->browser.last_error() : 0; }

int ruvo_browse_start(ruvo_context* ctx, ruvo_browse** out) {
  if (!ctx || !out) return RUVO_ERR_ARGUMENT;
  try {
    // Declared before the lock so that control is released first on return; once the user count
    // falls to zero, a waiting destroy may go on.
    ruvo::api::context_use use(ctx);
    std::lock_guard lock(ctx->control);
    // Called directly because start_browser would lock control a second time.
    if (!ctx->browser.start(ctx->interface)) return RUVO_ERR_BROWSER;
    ruvo_browse* b = nullptr;
    try {
      b = new ruvo_browse;
    } catch (...) {
      // Without a handle nobody would ever stop the browser through ruvo_browse_stop, so it is
      // stopped here unless other browses still count on it.
      if (ctx->active_browses <= 0) ctx->browser.stop();
      return RUVO_ERR_CREATE;
    }
    b->context = ctx;
    b->counted = true;
    ++ctx->active_browses;
    *out = b;
    return RUVO_OK;
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

void ruvo_browse_stop(ruvo_browse* b) {
  if (!b) return;
  if (b->context && b->counted) {
    try {
      ruvo_context* ctx = b->context;
      std::lock_guard lock(ctx->control);
      const int before = ctx->active_browses;
      if (before > 0) --ctx->active_browses;
      // The last browse stops the thread for the whole context: with two open, the first stop
      // finds 2 and leaves it running, the second finds 1 and ends it.
      if (before <= 1) ctx->browser.stop();
    } catch (...) {
    }
  }
  delete b;
}

// Running out of time is no error: RUVO_OK also comes back when fewer devices than asked for were
// found.
int ruvo_browse_wait(ruvo_browse* b, size_t min_devices, uint32_t timeout_ms) {
  if (!b || !b->context) return RUVO_ERR_ARGUMENT;
  try {
    ruvo::api::context_use use(b->context);
    b->context->browser.wait_for(min_devices, timeout_ms);
    return RUVO_OK;
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

int ruvo_browse_list(ruvo_browse* b, ruvo_device_entry* out, size_t capacity, size_t* count) {
  if (!b || !count || !b->context) return RUVO_ERR_ARGUMENT;
  try {
    ruvo::api::context_use use(b->context);
    // The handle keeps this copy because the entries point into its strings; they stay valid until
    // the next ruvo_browse_list on the handle or until it is stopped.
    b->devices = b->context->browser.devices();
    return ruvo::api::fill_array(b->devices, out, capacity, count,
                                 [](const ruvo::mdns::device_record& d, ruvo_device_entry& e) {
                                   e.name = d.name.c_str();
                                   e.host = d.host.c_str();
                                   e.manufacturer = d.manufacturer.c_str();
                                   e.model = d.model.c_str();
                                   e.ipv4 = d.ipv4;
                                   e.arc_port = d.arc_port;
                                   e.cmc_port = d.cmc_port;
                                   e.reserved = 0;
                                 });
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

int ruvo_browse_list_services(ruvo_browse* b, const char* type, ruvo_service_entry* out, size_t capacity,
                              size_t* count) {
  if (!b || !type || !count || !b->context) return RUVO_ERR_ARGUMENT;
  try {
    ruvo::api::context_use use(b->context);
    auto services = b->context->browser.services(type);
    std::vector<std::string> blocks;
    blocks.reserve(services.size());
    for (const auto& s : services) blocks.push_back(txt_block(s.txt));
    // Both lists are replaced only after every block is built, so running out of memory above
    // leaves the old lists, and the pointers handed out from them, intact.
    b->services = std::move(services);
    b->txt_blocks = std::move(blocks);
    // Pairs each service with its block, which relies on the services being visited in list order
    // from the first.
    std::size_t index = 0;
    return ruvo::api::fill_array(b->services, out, capacity, count,
                                 [&](const ruvo::mdns::service_record& s, ruvo_service_entry& e) {
                                   e.type = s.type.c_str();
                                   e.instance = s.instance.c_str();
                                   e.host = s.host.c_str();
                                   e.ipv4 = s.ipv4;
                                   e.port = s.port;
                                   e.txt = b->txt_blocks[index++].c_str();
                                 });
  } catch (...) {
    return RUVO_ERR_INTERNAL;
  }
}

}  // extern "C"

#pragma once
// What the opaque handles of ruvo.h hold.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "arc_client.hpp"
#include "browser.hpp"
#include "ruvo.h"

struct ruvo_context {
  ruvo::mdns::browser browser;
  ruvo::arc::client client{500, 2, {}};
  std::string interface;
  int active_browses = 0;

  // Serialises the interface, the browse count and the browser's start and stop.
  std::mutex control;

  // Calls running on the context; destruction waits for them to leave.
  std::mutex users_mutex;
  std::condition_variable users_gone;
  int users = 0;
};

struct ruvo_browse {
  ruvo_context* context = nullptr;
  bool counted = false;
  std::vector<ruvo::mdns::device_record> devices;
  std::vector<ruvo::mdns::service_record> services;
  std::vector<std::string> txt_blocks;
};

struct ruvo_device_handle {
  ruvo_context* context = nullptr;
  std::string name;
  std::string host;
  std::string manufacturer;
  std::string model;
  std::uint32_t ipv4 = 0;  // network order
  std::uint16_t arc_port = ruvo::mdns::default_arc_port;
  std::uint16_t cmc_port = 0;
  std::atomic<std::uint16_t> next_transaction{1};
};

namespace ruvo::api {

// Marks a call as running on a context for its whole scope.
class context_use {
 public:
  explicit context_use(ruvo_context* ctx);
  ~context_use();
  context_use(const context_use&) = delete;
  context_use& operator=(const context_use&) = delete;

 private:
  ruvo_context* ctx_;
};

// Starts the context's browser with its interface, serialised with every other start and
// stop of it; the browser's own result.
bool start_browser(ruvo_context& ctx);

// The caller-array convention of every list call.
template <class Item, class Entry, class Fill>
int fill_array(const std::vector<Item>& items, Entry* out, std::size_t capacity, std::size_t* count, Fill fill) {
  *count = items.size();
  if (!out) return RUVO_OK;
  const std::size_t n = items.size() < capacity ? items.size() : capacity;
  for (std::size_t i = 0; i < n; ++i) fill(items[i], out[i]);
  *count = n;
  return RUVO_OK;
}

}  // namespace ruvo::api

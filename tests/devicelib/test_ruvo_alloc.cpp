// Running out of memory inside the device library: each call is repeated with its first,
// second, third ... allocation failing, until it runs through. Every failure must come
// back as the call's result code, never as an exception or a crash, and leave the library
// usable.

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include <gtest/gtest.h>

#include "../../devicelib/src/handles.hpp"
#include "../../devicelib/src/records.hpp"
#include "ruvo.h"
#include "support/ruvo_fakes.hpp"

namespace {

// Allocations of the armed thread fail when the countdown reaches zero; other threads
// (the fake device's) are never touched.
thread_local long fail_in = -1;
thread_local bool failed = false;

}  // namespace

// These replace the global allocation functions of this test program.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (fail_in >= 0 && fail_in-- == 0) {
    failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace mdns = ruvo::mdns;
using test_support::FakeDevice;
using test_support::Message;

// Runs call with allocation n failing, for n = 0, 1, ... until no allocation failed; each
// failed run must give one of `codes`, the clean run `ok`. Returns the number of runs.
template <class Call>
long sweep(const char* what, Call call, std::set<int> codes, int ok = RUVO_OK) {
  for (long n = 0;; ++n) {
    failed = false;
    fail_in = n;
    const int rc = call();
    fail_in = -1;
    if (!failed) {
      EXPECT_EQ(rc, ok) << what << ": the clean run";
      EXPECT_GT(n, 0) << what << ": made no allocation to fail";
      return n + 1;
    }
    EXPECT_TRUE(codes.count(rc)) << what << ": allocation " << n << " failed, result " << rc;
    if (n > 100000) {
      ADD_FAILURE() << what << " never ran through";
      return n;
    }
  }
}

void add_device(mdns::browser_impl& st, const std::string& name, std::uint8_t last) {
  const std::string inst = name + "._netaudio-arc._udp.local";
  const std::string host = name + ".local";
  const auto m = Message()
                     .answer("_netaudio-arc._udp.local", 12, test_support::ptr(inst))
                     .answer(inst, 33, test_support::srv(4440, host))
                     .answer(inst, 16, test_support::txt({"mf=Acme", "model=M"}))
                     .answer(host, 1, test_support::a(10, 0, 0, last))
                     .bytes();
  mdns::handle_datagram(m.data(), m.size(), st);
}

TEST(RuvoAlloc, ContextsHandlesAndLists) {
  EXPECT_GT(sweep("ruvo_context_create", [] {
              ruvo_context* ctx = nullptr;
              const int rc = ruvo_context_create(&ctx);
              ruvo_context_destroy(ctx);
              return rc;
            }, {RUVO_ERR_CREATE}), 1);

  ruvo_context* ctx = nullptr;
  ASSERT_EQ(ruvo_context_create(&ctx), RUVO_OK);
  sweep("ruvo_context_set_interface", [&] { return ruvo_context_set_interface(ctx, "a-rather-long-interface-name"); },
        {RUVO_ERR_INTERNAL});
  sweep("ruvo_context_add_service_type",
        [&] { return ruvo_context_add_service_type(ctx, "_ravenna_session._sub._rtsp._tcp.local."); },
        {RUVO_ERR_INTERNAL});
  sweep("ruvo_device_open by address", [&] {
    ruvo_device_handle* h = nullptr;
    const int rc = ruvo_device_open(ctx, "10.0.0.1", &h);
    ruvo_device_close(h);
    return rc;
  }, {RUVO_ERR_CREATE});

  for (int i = 0; i < 5; ++i) add_device(ctx->browser.state(), "dev" + std::to_string(i), static_cast<std::uint8_t>(i + 1));
  const auto s = Message()
                     .answer("_ravenna_session._sub._rtsp._tcp.local", 12, test_support::ptr("S1._rtsp._tcp.local"))
                     .answer("S1._rtsp._tcp.local", 16, test_support::txt({"a=1", "b=2"}))
                     .bytes();
  mdns::handle_datagram(s.data(), s.size(), ctx->browser.state());

  auto* b = new ruvo_browse;
  b->context = ctx;
  ruvo_device_entry devices[8];
  ruvo_service_entry services[8];
  size_t count = 0;
  sweep("ruvo_browse_list", [&] { return ruvo_browse_list(b, devices, 8, &count); }, {RUVO_ERR_INTERNAL});
  EXPECT_EQ(count, 5u);
  EXPECT_STREQ(devices[4].manufacturer, "Acme");
  sweep("ruvo_browse_list_services",
        [&] { return ruvo_browse_list_services(b, "_ravenna_session._sub._rtsp._tcp.local.", services, 8, &count); },
        {RUVO_ERR_INTERNAL});
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::memcmp(services[0].txt, "a=1\0b=2\0", 9), 0);
  ruvo_browse_stop(b);
  ruvo_context_destroy(ctx);
}

TEST(RuvoAlloc, RecordHandlerStaysConsistent) {
  // The handler itself lets an allocation failure through (the browse thread drops that
  // datagram); what it leaves behind must still take the next datagram whole.
  for (long n = 0;; ++n) {
    mdns::browser_impl st;
    failed = false;
    fail_in = n;
    try {
      add_device(st, "Dev", 9);
    } catch (const std::bad_alloc&) {
    }
    fail_in = -1;
    add_device(st, "Dev", 9);
    ASSERT_EQ(st.published_devices.size(), 1u) << n;
    EXPECT_EQ(st.published_devices.at("dev").ipv4 != 0, true) << n;
    EXPECT_EQ(st.published_devices.at("dev").manufacturer, "Acme") << n;
    if (!failed) {
      EXPECT_GT(n, 0);
      break;
    }
  }
}

TEST(RuvoAlloc, DeviceQueries) {
  auto dev = FakeDevice::on_loopback();
  test_support::DeviceModel m;
  for (int i = 1; i <= 20; ++i) m.tx.push_back("Out " + std::to_string(i));
  for (std::uint16_t i = 1; i <= 3; ++i) m.rx.push_back({i, "In", "Out 1", "Dev", 1});
  m.flows[2] = test_support::ruvo_reply::Flow{};
  dev.serve(m);
  ruvo_context* ctx = nullptr;
  ASSERT_EQ(ruvo_context_create(&ctx), RUVO_OK);
  ruvo_device_handle* h = nullptr;
  ASSERT_EQ(ruvo_device_open(ctx, dev.address().c_str(), &h), RUVO_OK);

  int32_t rate = 0;
  sweep("ruvo_device_get_sample_rate", [&] { return ruvo_device_get_sample_rate(h, &rate); }, {RUVO_ERR_INTERNAL});
  EXPECT_EQ(rate, 48000);
  ruvo_channel_entry ch[32];
  size_t count = 0;
  sweep("ruvo_device_list_channels", [&] { return ruvo_device_list_channels(h, 0, ch, 32, &count); },
        {RUVO_ERR_INTERNAL});
  EXPECT_EQ(count, 20u);
  ruvo_subscription_entry subs[4];
  sweep("ruvo_device_list_subscriptions", [&] { return ruvo_device_list_subscriptions(h, subs, 4, &count); },
        {RUVO_ERR_INTERNAL});
  EXPECT_EQ(count, 3u);
  ruvo_audio_endpoint e;
  sweep("ruvo_device_get_rx_flow_endpoint", [&] { return ruvo_device_get_rx_flow_endpoint(h, 2, &e); },
        {RUVO_ERR_INTERNAL});
  ruvo_device_close(h);
  ruvo_context_destroy(ctx);
}

}  // namespace

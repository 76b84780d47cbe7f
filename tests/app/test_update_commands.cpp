// The update and feedback commands through the command table, as the page calls them. Only
// answers that need no peer beyond loopback: refusals before any download or connection, a
// plain http:// page on loopback, and a proxy on loopback that never answers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "base/unique_fd.hpp"
#include "support/https_standin.hpp"
#include "support/support.hpp"
#include "update/update.hpp"

namespace {

using nlohmann::json;
using Harness = test_support::CommandHarness;
using namespace std::chrono_literals;

// A web proxy on loopback that takes connections and never says a word: every request sent
// through it waits for its whole time limit, and nothing leaves this machine.
class SilentProxy {
 public:
  SilentProxy() {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 8) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd) held_.push_back(std::move(fd));
        accepted_ = static_cast<int>(held_.size());
      }
    });
  }
  ~SilentProxy() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  base::UniqueFd listener_;
  int port_ = 0;
  std::vector<base::UniqueFd> held_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The check asks the update server without holding the main thread: while its request hangs
// (here on a proxy that never answers, for the manifest's whole 5 s), a command sent after it
// is answered at once, and the check's own answer is the one the page always got.
TEST(UpdateCommands, TheUpdateCheckNeverHoldsTheMainThread) {
  SilentProxy proxy;
  test_support::ScopedEnv p1("https_proxy", proxy.address()), p2("HTTPS_PROXY", proxy.address());
  test_support::ScopedEnv n1("no_proxy", std::nullopt), n2("NO_PROXY", std::nullopt);
  test_support::ScopedEnv a1("all_proxy", std::nullopt), a2("ALL_PROXY", std::nullopt);
  Harness h(app::command_table());

  std::optional<commands::Reply> check, version;
  ASSERT_TRUE(h.registry.dispatch({"check_update", json::object(), nullptr, [&](commands::Reply r) { check = r; }}));
  ASSERT_TRUE(h.registry.dispatch({"app_version", json::object(), nullptr, [&](commands::Reply r) { version = r; }}));
  ASSERT_TRUE(h.loop.run_until([&] { return version.has_value(); }, 20s));
  EXPECT_FALSE(check.has_value()) << "the check ran before the next command, on the main thread";
  EXPECT_EQ(**version, "35.1009");
  EXPECT_TRUE(test_support::wait_for([&] { return proxy.accepted() > 0; }, 10s)) << "the request never went out";

  ASSERT_TRUE(h.loop.run_until([&] { return check.has_value(); }, 30s));
  ASSERT_FALSE(*check);
  EXPECT_EQ(check->error(), "could not fetch update manifest from: " + update::manifest_address());
}

TEST(UpdateCommands, TheNewsProbeAnswersForPlainHttp) {
  test_support::HttpsStandin plain(true);
  plain.routes({{"/news", json::array({{{"body", "<p>news</p>"}}})}, {"/gone", json::array({{{"status", 404}}})}});
  Harness h(app::command_table());
  EXPECT_EQ(**h.call("probe_url", {{"url", plain.base() + "/news"}}), json(true));
  EXPECT_EQ(**h.call("probe_url", {{"url", plain.base() + "/gone"}}), json(false));
  EXPECT_EQ(plain.requests().size(), 2u);
}

TEST(UpdateCommands, RefusalsAndAnswersWithoutAPeer) {
  test_support::TempDir home;
  test_support::ScopedEnv env("HOME", home.path().string());
  Harness h(app::command_table());

  const json serial = **h.call("machine_serial");
  ASSERT_TRUE(serial.is_string());
  EXPECT_EQ(serial.get<std::string>().size(), 28u);
  EXPECT_EQ(**h.call("machine_serial"), serial);

  EXPECT_EQ(h.call("run_update", {{"url", "https://elsewhere.example/x.pkg"}, {"sha256", std::string(64, 'a')}})->error(),
            json("installer URL outside " + update::folder_address() + " refused"));
  EXPECT_EQ(h.call("run_update", {{"url", update::folder_address() + "x.pkg"}, {"sha256", "abc"}})->error(),
            json("update manifest carries no valid SHA-256 \u2014 update refused"));

  EXPECT_EQ(**h.call("probe_url", {{"url", "not an address"}}), json(false));
  EXPECT_EQ(**h.call("probe_url", {{"url", "https://127.0.0.1:1/"}}), json(false));

  const json payload = {{"category", "bug"}, {"name", "n"}, {"email", "no-at-sign"}, {"message", "m"}};
  EXPECT_EQ(h.call("send_feedback", {{"payload", payload}})->error(), json("Invalid email address"));
  json blank = payload;
  blank["email"] = " ";
  // No feedback-relay.json beside the settings file: nothing is sent.
  EXPECT_EQ(h.call("send_feedback", {{"payload", blank}})->error(),
            json("feedback could not be sent: no relay account is configured"));
  const auto refused = h.call("send_feedback", {{"payload", {{"category", "bug"}}}})->error().get<std::string>();
  EXPECT_NE(refused.find("missing field `name`"), std::string::npos) << refused;
  const auto array = h.call("send_feedback", {{"payload", {"bug", "m", "x", "n"}}})->error();
  EXPECT_EQ(array, json("Invalid email address"));
}

}  // namespace

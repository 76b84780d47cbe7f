/*
 * The tests here fix how a sender address becomes canonical text, how allow list patterns are
 * matched against that text, and how the list is replaced, reported and stored. RemoteAccess
 * admits a sender when its list matches or when its own-computer check says yes; passing never as
 * that check leaves the list alone to decide. The address tests use the real check, partly inside
 * a network namespace where addresses can be added and removed. The settings tests point HOME at a
 * temporary folder and follow lists from set_settings through the file into a running
 * RemoteAccess.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "remote/remote_access.hpp"
#include "settings/config.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

using namespace remote_access;
using test_support::ScopedCapture;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// A text that does not parse fails the test with that text in the message and goes on with a
// default address, so a typo in a case is reported instead of dereferencing an empty result.
IpAddr ip(const char* text) {
  auto a = IpAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddr{});
}

// value() throws on a refused entry, so this takes entries that SenderRule accepts; refusals are
// tested through parse() itself.
AllowList list_of(std::initializer_list<const char*> entries) {
  AllowList l;
  for (auto* e : entries) l.rules.push_back(SenderRule::parse(e).value());
  return l;
}

// Replaces the own-computer check, so that an address which happens to belong to the test machine
// is not admitted past the list.
bool never(const IpAddr&) { return false; }

}  // namespace

// Patterns are compared with text, so an address must have one spelling: lower case, no leading
// zeros, the longest run of zero groups as "::", and an IPv4-mapped address as plain IPv4. In
// 2001:db8:1:1:1:1:1:0 the lone zero group stays 0, because a single group is not shortened.
TEST(Canonical, WritesTheTextPatternsAreMatchedAgainst) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},    // the longer run, single zero as 0
      {"2001:db8:1:1:1:1:1:0", "2001:db8:1:1:1:1:1:0"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::1", "fe80::1"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::10.0.0.5", "::a00:5"},  // IPv4-compatible stays IPv6, in hex groups
      {"1:0:0:0:0:0:0:0", "1::"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(ip(c.in)), c.out) << c.in;
}

TEST(IpAddr, ReadsWholeTextsOnly) {
  using namespace std::string_view_literals;
  EXPECT_EQ(canonical(ip("10.0.0.5")), "10.0.0.5");
  EXPECT_EQ(canonical(ip("::1")), "::1");
  // The C parsers would read up to the zero byte and take these for 10.0.0.5 and ::1.
  for (auto text : {"10.0.0.5\0"sv, "10.0.0.5\0.9"sv, "::1\0"sv, "::1\0:2"sv, ""sv, "10.0.0.5 "sv})
    EXPECT_FALSE(IpAddr::parse(text)) << text.size();
}

TEST(SenderRule, ParsesAndRefusesEntries) {
  struct Case {
    const char* entry;
    const char* rule;  // nullptr: refused
  } cases[] = {
      {"192.168.1.*", "192.168.1.*"}, {"  10.0.0.1  ", "10.0.0.1"},    {"FE80::*", "fe80::*"},
      {"*", "*"},                     {"10.0.0.?", "10.0.0.?"},         {"studio-pc", nullptr},
      {"192.168.1.0/24", nullptr},    {"10.0.0.1:9266", nullptr},       {"::ffff:10.0.0.1", nullptr},
      {"192.168.1.1 192.168.1.2", nullptr}, {"   ", nullptr},            {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = SenderRule::parse(c.entry);
    if (c.rule) {
      ASSERT_TRUE(r) << c.entry;
      EXPECT_EQ(r->text(), c.rule);
    } else {
      ASSERT_FALSE(r) << c.entry;
      // The error carries the trimmed entry, not the typed one, so three spaces are reported as an
      // empty entry.
      EXPECT_EQ(r.error(), SettingError::rule(std::string(text::trim(c.entry))));
    }
  }
}

TEST(AllowList, MatchesCanonicalTextsWithWildcards) {
  struct Case {
    const char* rule;
    const char* sender;
    bool admitted;
  } cases[] = {
      {"192.168.1.*", "192.168.1.5", true},   {"192.168.1.*", "192.168.1.200", true},
      {"192.168.1.*", "192.168.10.5", false}, {"192.168.1*", "192.168.10.5", true},
      {"192.168.1*", "192.168.1.200", true},  {"*", "203.0.113.9", true},
      {"*", "2001:db8::7", true},             {"10.0.0.?", "10.0.0.7", true},
      {"10.0.0.?", "10.0.0.17", false},       {"FE80::*", "fe80::1", true},
      {"10.0.0.*", "::ffff:10.0.0.5", true},  {"2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001", true},
      {"2001:db8:0:0::1", "2001:db8::1", false}, {"*.5", "10.0.0.5", true},
      {"1*1", "10.0.0.1", true},              {"1*1", "10.0.0.2", false},
      {"**", "10.0.0.2", true},               {"10.0.0.1", "10.0.0.10", false},
  };
  for (const auto& c : cases) {
    RemoteAccess access(list_of({c.rule}), never);
    EXPECT_EQ(access.permits(ip(c.sender)), c.admitted) << c.rule << " vs " << c.sender;
  }
  // An empty list matches nobody; it does not mean that everybody may send.
  EXPECT_FALSE(AllowList{}.matches(ip("10.0.0.1")));
}

TEST(ThisComputer, LoopbackAndOwnUnicastOnly) {
  // Without a second argument the real own-computer check is used, and the list is empty, so each
  // admission below comes from that check.
  RemoteAccess access(AllowList{});
  EXPECT_TRUE(access.permits(ip("127.0.0.1")));
  EXPECT_TRUE(access.permits(ip("127.200.0.9")));
  EXPECT_TRUE(access.permits(ip("::1")));
  EXPECT_TRUE(access.permits(ip("::ffff:127.0.0.1")));
  // Never this computer, although a socket could bind to some of them.
  for (const char* a : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "239.1.2.3", "::", "ff02::1", "::ffff:0.0.0.0"})
    EXPECT_FALSE(access.permits(ip(a))) << a;
  // An address from a range reserved for documentation, so the test machine should not own it.
  EXPECT_FALSE(access.permits(ip("203.0.113.77")));
}

TEST(ThisComputer, AnInterfaceAddressOfThisMachineCounts) {
  auto ok = test_support::run_in_netns([] {
    // The address goes on the namespace's own loopback device, so the machine running the tests
    // keeps its addresses.
    test_support::run_program({"ip", "addr", "add", "198.51.100.7/24", "dev", "lo"});
    EXPECT_TRUE(is_this_computer(ip("198.51.100.7")));
    EXPECT_TRUE(is_this_computer(ip(test_support::kNetnsAddressA)));
    EXPECT_FALSE(is_this_computer(ip("192.0.2.3")));  // on the link, but nobody's here
    EXPECT_FALSE(is_this_computer(ip("198.51.100.255")));              // its broadcast
  });
  // A value means that the test is skipped, with its text as the reason; no value means that the
  // checks above count.
  if (ok) GTEST_SKIP() << *ok;
}

TEST(ThisComputer, AnAddressChangeIsSeenAtOnce) {
  auto ok = test_support::run_in_netns([] {
    // The first answers fill this thread's table of own addresses.
    EXPECT_FALSE(is_this_computer(ip("198.51.100.7")));
    EXPECT_FALSE(is_this_computer(ip("2001:db8:7::7")));
    ASSERT_EQ(test_support::run_program({"ip", "addr", "add", "198.51.100.7/24", "dev", "lo"}), 0);
    // With nodad the address does not wait for duplicate address detection, so the check right
    // after it cannot meet an address that is still tentative.
    ASSERT_EQ(test_support::run_program({"ip", "-6", "addr", "add", "2001:db8:7::7/64", "dev", "lo", "nodad"}), 0);
    EXPECT_TRUE(is_this_computer(ip("198.51.100.7")));
    EXPECT_TRUE(is_this_computer(ip("2001:db8:7::7")));
    // The mapped spelling must follow the same change, since it names the same IPv4 address.
    EXPECT_TRUE(is_this_computer(ip("::ffff:198.51.100.7")));
    // Removal has to be noticed as well as adding, and must take away this address alone: the IPv6
    // one still counts afterwards.
    ASSERT_EQ(test_support::run_program({"ip", "addr", "del", "198.51.100.7/24", "dev", "lo"}), 0);
    EXPECT_FALSE(is_this_computer(ip("198.51.100.7")));
    EXPECT_TRUE(is_this_computer(ip("2001:db8:7::7")));
  });
  if (ok) GTEST_SKIP() << *ok;
}

// Refusals at 0, 1 and 2 seconds give one warning and two silent counts. The one at 12 seconds is
// more than ten seconds after the first warning, so it is written and brings the count of 2 along.
// The count is shared: the last refusal comes from another sender and another service.
TEST(RefusalReport, AtMostOneEveryTenSecondsWithTheCount) {
  ScopedCapture capture;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto now = t0;
  // The third argument is the clock. It reads now by reference, so the test moves time by
  // assignment instead of sleeping.
  RemoteAccess access(AllowList{}, never, [&] { return now; });
  for (int s : {0, 1, 2}) {
    now = t0 + std::chrono::seconds(s);
    EXPECT_FALSE(access.admit(ip("10.0.0.9"), "OSC"));
  }
  now = t0 + std::chrono::seconds(12);
  EXPECT_FALSE(access.admit(ip("::ffff:10.0.0.8"), "Control API"));
  std::vector<std::string> warnings;
  for (auto& l : capture.sink().lines())
    if (l.logger == "remote_access" && l.level == spdlog::level::warn) warnings.push_back(l.text);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "OSC: refused 10.0.0.9 \u2014 not an allowed sender");
  EXPECT_EQ(warnings[1], "Control API: refused 10.0.0.8 \u2014 not an allowed sender (2 more refused since the last report)");
}

TEST(Generation, EveryReplaceRaisesItAndWakesWaiters) {
  RemoteAccess access(AllowList{}, never);
  EXPECT_EQ(access.generation(), 0u);
  std::vector<std::uint64_t> seen;
  auto id = access.watch([&](std::uint64_t g) { seen.push_back(g); });
  std::thread t([&] { access.replace(list_of({"10.0.0.*"})); });
  // The other thread may replace the list before or after this wait begins. Passing the last
  // generation seen, 0, makes both orders return 1 without losing the wake-up.
  EXPECT_EQ(access.wait_for_change(0, std::chrono::seconds(5)), 1u);
  // The wait can return while the other thread is still inside replace(), so it is joined before
  // the next replace and before seen is read.
  t.join();
  access.replace(list_of({"10.0.0.*"}));  // the same list still counts
  // After this the third replace still raises the generation to 3, but seen stays at 1 and 2.
  access.unwatch(id);
  access.replace(AllowList{});
  EXPECT_EQ(access.generation(), 3u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  // A copy of the handle shares the state.
  RemoteAccess copy = access;
  copy.replace(list_of({"*"}));
  EXPECT_TRUE(access.permits(ip("203.0.113.1")));
}

// The JSON form has just the members that belong to the kind, so a port error is its kind alone.
// The log form quotes the text and escapes quotes inside it.
TEST(SettingErrorForms, JsonAndLogText) {
  EXPECT_EQ(to_json(SettingError::rule("studio-pc")).dump(), R"({"kind":"rule","entry":"studio-pc"})");
  EXPECT_EQ(to_json(SettingError::target("x")).dump(), R"({"kind":"target","entry":"x"})");
  EXPECT_EQ(to_json(SettingError::port()).dump(), R"({"kind":"port"})");
  EXPECT_EQ(to_json(SettingError::save("m")).dump(), R"({"kind":"save","message":"m"})");
  EXPECT_EQ(to_text(SettingError::rule("studio-pc")), R"(Rule { entry: "studio-pc" })");
  EXPECT_EQ(to_text(SettingError::save("a \"b\"")), R"(Save { message: "a \"b\"" })");
  EXPECT_EQ(to_text(SettingError::port()), "Port");
}

class RemoteSettingsFile : public ::testing::Test {
 protected:
  // Declared before env, whose initialiser needs this path. Members are destroyed in reverse
  // order, so env goes while the folder still exists.
  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  // Writes the file directly, past the checks of set_settings, so a test can store a list that
  // set_settings would refuse. A failed ASSERT leaves this helper only, not the calling test.
  void store(const nlohmann::json& settings) {
    ASSERT_TRUE(config::save_to(config::settings_path(), settings));
  }
};

TEST_F(RemoteSettingsFile, SetTrimsChecksStoresAndApplies) {
  store({{"volume", 33}});
  RemoteAccess access(AllowList{}, never);
  // Blank lines are dropped and the others trimmed, in their order: four entries in, two stored.
  auto stored = set_settings({{"  10.0.0.1  ", "", "   ", "10.0.0.2"}}, access);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->allow, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(load_settings().allow, stored->allow);
  EXPECT_EQ(config::load()["volume"], 33);  // the other keys stay
  EXPECT_EQ(access.generation(), 1u);
  EXPECT_TRUE(access.permits(ip("10.0.0.2")));
  struct stat st{};
  ASSERT_EQ(::stat(config::settings_path().c_str(), &st), 0);
  // The mask leaves the permission bits, and 0600 means that the owner alone can read and write
  // the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Typed case is kept in the file, matching is in lower case.
  stored = set_settings({{"FE80::*"}}, access);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->allow, std::vector<std::string>{"FE80::*"});
  EXPECT_TRUE(access.permits(ip("fe80::1")));

  // The first bad line refuses the whole list: nothing stored, nothing applied.
  auto refused = set_settings({{"10.0.0.3", " studio-pc ", "bad/1"}}, access);
  ASSERT_FALSE(refused);
  // Two entries are bad; the first is reported, in trimmed form.
  EXPECT_EQ(refused.error(), SettingError::rule("studio-pc"));
  EXPECT_EQ(load_settings().allow, std::vector<std::string>{"FE80::*"});
  // The two accepted lists raised the generation to 2 and the refused one did not.
  EXPECT_EQ(access.generation(), 2u);
}

TEST_F(RemoteSettingsFile, SaveFailureChangesNothing) {
  RemoteAccess access(list_of({"10.0.0.*"}), never);
  // A settings folder that cannot be made: its parent is a plain file.
  test_support::write_file(home.path() / "Library", "not a folder");
  // The entry is valid, so what fails is the save. A list must be stored before it is applied:
  // here the generation stays 0 and the old rule stays in force, so the running list and the file
  // cannot drift apart.
  auto refused = set_settings({{"192.168.1.*"}}, access);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SettingError::Kind::save);
  EXPECT_TRUE(refused.error().message.starts_with("failed to create config dir: ")) << refused.error().message;
  EXPECT_EQ(access.generation(), 0u);
  EXPECT_EQ(access.rules(), std::vector<std::string>{"10.0.0.*"});
}

TEST_F(RemoteSettingsFile, StartUpReadsTheStoredList) {
  // Unreadable member: no entries, no log line.
  store({{"remote", {{"allow", 5}}}});
  EXPECT_TRUE(load_settings().allow.empty());
  store({{"remote", {{"allow", {"10.0.0.*", "", "10.1.0.1"}}}}});
  // A blank entry in the file is skipped at start-up and does not spoil the list.
  EXPECT_EQ(RemoteAccess::from_settings().rules(), (std::vector<std::string>{"10.0.0.*", "10.1.0.1"}));

  ScopedCapture capture;
  store({{"remote", {{"allow", {"10.0.0.*", "studio-pc"}}}}});
  auto access = RemoteAccess::from_settings();
  EXPECT_TRUE(access.rules().empty());
  EXPECT_TRUE(capture.sink().contains(
      "remote access: the stored allow list is unusable (Rule { entry: \"studio-pc\" }) \u2014 only this computer is allowed"));
  EXPECT_FALSE(access.permits(ip("10.0.0.5")));
  EXPECT_TRUE(access.permits(ip("127.0.0.1")));
  EXPECT_EQ(load_settings().allow, (std::vector<std::string>{"10.0.0.*", "studio-pc"}));  // shown as stored
  // A valid save repairs the same object without a restart.
  ASSERT_TRUE(set_settings({{"10.0.0.*"}}, access));
  EXPECT_TRUE(access.permits(ip("10.0.0.5")));
}

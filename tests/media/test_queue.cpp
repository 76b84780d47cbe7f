#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "audio/audio_meter.hpp"
#include "audio/audio_output.hpp"
#include "commands/registry.hpp"
#include "settings/player_prefs.hpp"
#include "media/queue.hpp"
#include "app/queue_host.hpp"
#include "media/queue_commands.hpp"
#include "support/support.hpp"

using nlohmann::json;
using queue::OpenError;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Whether another thread finds the mutex locked (try_lock from the owner would be undefined).
bool held_elsewhere(std::mutex& m) {
  // The async policy forces a new thread. With the default policy the lambda could run inside
  // get() on the calling thread, which may own the mutex.
  return std::async(std::launch::async, [&] {
           if (!m.try_lock()) return true;
           m.unlock();
           return false;
         }).get();
}

// Records what the queue asks of the player; each call checks that the player lock is held.
struct FakePlayer : queue::Player {
  std::mutex& lock;
  std::vector<std::string> loads;
  std::vector<bool> autoplays;
  // Locations whose load reports an error. Tests change the set between steps to make an entry
  // break or recover.
  std::set<std::string> failing;
  std::vector<std::string> aspects;
  int restarts = 0, rewinds = 0;
  bool unlocked_call = false;

  explicit FakePlayer(std::mutex& m) : lock(m) {}
  // The flag stays set once raised, so one bad call among many is still seen in TearDown.
  void check() { unlocked_call |= !held_elsewhere(lock); }

  std::expected<void, std::string> load_file(std::string_view location, bool autoplay) override {
    check();
    // The attempt is recorded before the failure is decided, so loads also lists the locations
    // that failed.
    loads.emplace_back(location);
    autoplays.push_back(autoplay);
    if (failing.contains(loads.back())) return std::unexpected("failed to create media for: " + loads.back());
    return {};
  }
  void set_aspect_ratio(std::string_view aspect) override {
    check();
    aspects.emplace_back(aspect);
  }
  bool restart_if_finished() override {
    check();
    ++restarts;
    // False means that nothing was restarted, so stepping back at the first entry is expected to
    // go on to rewind_to_start.
    return false;
  }
  void rewind_to_start() override {
    check();
    ++rewinds;
  }
};

// Records the notices in order; a notice that arrives while the queue's lock is held is a fault.
struct FakeHost : queue::QueueHost {
  std::mutex& player_lock;
  // Filled in by SetUp, because the host is built before the queue that needs it. It must be set
  // before the first notice, which reads the queue through it.
  queue::PlayQueue* q = nullptr;
  bool loop = false;
  std::vector<std::string> events;
  // A copy, since the view handed to list_changed is just a reference. It is empty until the first
  // notice.
  std::optional<queue::QueueView> last_view;
  bool fault = false;

  explicit FakeHost(std::mutex& m) : player_lock(m) {}

  // The state lock is free when another thread can read the queue's position.
  bool queue_lock_free() {
    // Shared with the thread below, which can outlive this call when it is stuck on the lock; a
    // local flag would be gone by then.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Detached and not joined: if the caller holds the queue's lock, position() cannot return
    // before this function does, and a join would deadlock.
    std::thread([q = q, done] {
      q->position();
      *done = true;
    }).detach();
    // Waits up to 2000 times 500 microseconds, so about one second, before the lock is taken to be
    // held. When the lock is free the loop ends early.
    for (int i = 0; i < 2000 && !*done; ++i) std::this_thread::sleep_for(500us);
    return *done;
  }

  bool looping() override { return loop; }
  std::string default_aspect() override {
    // The opposite rule to the two notices below: the aspect is asked for while the player lock is
    // held.
    fault |= !held_elsewhere(player_lock);
    return "16:9";
  }
  void list_changed(const queue::QueueView& view) override {
    // A host that reads the queue from inside a notice would deadlock if the queue still held its
    // own lock.
    fault |= !queue_lock_free();
    events.push_back("queue");
    last_view = view;
  }
  void entry_started() override {
    fault |= !queue_lock_free();
    events.push_back("reset");
  }
};

class Queue : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // The order of these members matters. The player, the host and the queue keep references to the
  // mutex, and the queue refers to both fakes, so the mutex must be built first and destroyed
  // last.
  std::mutex player_lock;
  FakePlayer player{player_lock};
  FakeHost host{player_lock};
  queue::PlayQueue q{player_lock, player, host};

  void SetUp() override { host.q = &q; }
  // The lock rules are checked here once for every test of the fixture, so a test need not ask
  // about them itself.
  void TearDown() override {
    EXPECT_FALSE(player.unlocked_call) << "the player was called without its lock";
    EXPECT_FALSE(host.fault) << "a host call broke the lock order";
  }

  std::string write_list(const std::string& name, const std::vector<std::string>& lines) {
    std::string text = "#EXTM3U\n";
    for (const auto& l : lines) text += l + "\n";
    auto p = dir.path() / name;
    test_support::write_file(p, text);
    return p.string();
  }
  // A list of n entries "fake://e0" ... that need no file.
  std::string fake_list(int n) {
    std::vector<std::string> lines;
    // An entry with a scheme is not looked up on disk, so it reaches the player, whose failing set
    // then decides whether it plays.
    for (int i = 0; i < n; ++i) lines.push_back("fake://e" + std::to_string(i));
    return write_list("fake.m3u", lines);
  }
  std::vector<bool> flags() {
    std::vector<bool> f;
    for (const auto& item : q.view().items) f.push_back(item.unavailable);
    return f;
  }
  void reset_records() {
    // Clears the loads, aspects and events. The autoplay flags, the restart and rewind counts, the
    // last view and the failing set carry over, which is why tests look at autoplays.back() after
    // a reset.
    player.loads.clear();
    player.aspects.clear();
    host.events.clear();
  }
  // Entries 0..4 with current 2 and entry 3 flagged.
  void open_five_at_two_with_three_flagged() {
    // The failing set may be left over from an earlier round and would spoil the open. The failed
    // jump flags entry 3, and the second jump makes 2 the current entry. A failed ASSERT in here
    // leaves just this helper; the calling test runs on.
    player.failing.clear();
    ASSERT_TRUE(q.open(fake_list(5), true));
    player.failing = {"fake://e3"};
    ASSERT_FALSE(q.jump(3));
    ASSERT_TRUE(q.jump(2));
    ASSERT_EQ(q.position().index, 2u);
    ASSERT_EQ(flags(), (std::vector<bool>{false, false, false, true, false}));
    reset_records();
  }
};

TEST_F(Queue, OpenPlaylistStartsTheFirstPlayableEntry) {
  auto a = dir.path() / "a.mp3";
  test_support::write_file(a, "x");
  auto path = write_list("My List.m3u8", {"missing.mp3", "#EXTINF:12.5,Second", "a.mp3", "rtsp://cam/live"});
  ASSERT_TRUE(q.open(path, false));
  // missing.mp3 is found to be absent on disk and never reaches the player, so the first load is
  // already the second entry, with its full path.
  EXPECT_EQ(player.loads, std::vector<std::string>{a.string()});
  EXPECT_EQ(player.autoplays, std::vector<bool>{false});
  EXPECT_EQ(player.aspects, std::vector<std::string>{"16:9"});
  EXPECT_EQ(host.events, std::vector<std::string>{"queue"});  // no "reset" for an open
  ASSERT_TRUE(host.last_view);
  EXPECT_EQ(host.last_view->name, "My List");
  EXPECT_EQ(host.last_view->source, path);
  ASSERT_EQ(host.last_view->items.size(), 3u);
  EXPECT_EQ(host.last_view->items[0],
            (queue::ItemView{"missing.mp3", (dir.path() / "missing.mp3").string(), std::nullopt, true}));
  EXPECT_EQ(host.last_view->items[1], (queue::ItemView{"Second", a.string(), 12.5, false}));
  EXPECT_EQ(q.position().index, 1u);
  EXPECT_EQ(q.position().length, 3u);
  // ordered_json compares keys in their order, so this checks the order of the fields as well as
  // their values.
  EXPECT_EQ(queue::to_json(*host.last_view)["items"][0],
            nlohmann::ordered_json::parse(R"({"title":"missing.mp3","location":")" + (dir.path() / "missing.mp3").string() +
                        R"(","duration":null,"unavailable":true})"));
}

TEST_F(Queue, NamesFromThePlaylistLineOrTheFileStem) {
  ASSERT_TRUE(q.open(write_list("x.m3u", {"#PLAYLIST:Morning &amp; Noon", "fake://a"}), true));
  EXPECT_EQ(q.view().name, "Morning & Noon");
  // Just the last extension is cut off, so a.b.m3u is shown as a.b.
  ASSERT_TRUE(q.open(write_list("a.b.m3u", {"fake://a"}), true));
  EXPECT_EQ(q.view().name, "a.b");
  ASSERT_TRUE(q.open("  " + write_list(".m3u", {"fake://a"}), true));
  // ".m3u" is no playlist path, so it is a single item.
  EXPECT_TRUE(q.view().items.empty());
}

TEST_F(Queue, AllEntriesMissingIsNothingPlayableButStillListed) {
  auto path = write_list("gone.m3u", {"#PLAYLIST:Gone", "a.mp3", "b.mp3", "/nowhere/c.mp3"});
  test_support::ScopedCapture capture;
  auto r = q.open(path, true);
  // The open fails, yet the list has been taken over: the view below shows its name, its source
  // and three flagged entries. A playlist that cannot be read behaves differently and leaves the
  // old list in place.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json(), json::parse(R"({"kind":"nothingPlayable"})"));
  EXPECT_TRUE(player.loads.empty());
  EXPECT_EQ(host.events, std::vector<std::string>{"queue"});
  EXPECT_EQ(host.last_view->name, "Gone");
  EXPECT_EQ(host.last_view->source, path);
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(capture.sink().lines().empty());  // missing files are flagged silently
}

TEST_F(Queue, FailedLoadIsLoggedFlaggedAndSkipped) {
  // The player refuses e0, so the queue flags it, writes the reason to the log and tries e1, which
  // makes the open succeed.
  player.failing = {"fake://e0"};
  test_support::ScopedCapture capture;
  ASSERT_TRUE(q.open(fake_list(2), true));
  EXPECT_EQ(player.loads, (std::vector<std::string>{"fake://e0", "fake://e1"}));
  EXPECT_EQ(flags(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(capture.sink().contains(
      R"(queue: fake://e0 cannot be played: Engine { message: "failed to create media for: fake://e0" })"));
}

TEST_F(Queue, NextAroundFlaggedEntries) {
  struct Case {
    bool loop;
    std::vector<std::string> tried;
  };
  // The search starts after entry 2 and passes over 3, which is flagged. With loop on it wraps
  // past 4 to 0 and 1 and tries the current entry 2 last; with loop off it ends after 4.
  for (const Case& c : {Case{true, {"fake://e4", "fake://e0", "fake://e1", "fake://e2"}}, Case{false, {"fake://e4"}}}) {
    SCOPED_TRACE(c.loop ? "loop on" : "loop off");
    open_five_at_two_with_three_flagged();
    host.loop = c.loop;
    player.failing = {"fake://e0", "fake://e1", "fake://e2", "fake://e3", "fake://e4"};
    EXPECT_FALSE(q.step(true));
    EXPECT_EQ(player.loads, c.tried);
    EXPECT_EQ(host.events, std::vector<std::string>{"queue"});  // flags changed, nothing started
    // The same order when the last candidate plays: it starts, then the flags are reported.
    open_five_at_two_with_three_flagged();
    host.loop = c.loop;
    // Now e2 is the one candidate that plays. With loop on the search gets round to it and starts
    // the current entry again; with loop off it is not reached and the step fails.
    player.failing = {"fake://e0", "fake://e1", "fake://e3", "fake://e4"};
    EXPECT_EQ(q.step(true), c.loop);
    EXPECT_EQ(player.loads, c.tried);
    if (c.loop) {
      EXPECT_EQ(host.events, (std::vector<std::string>{"reset", "queue"}));
      EXPECT_EQ(q.position().index, 2u);
    }
  }
}

TEST_F(Queue, NextAtTheLastEntryWithoutLoopChangesNothing) {
  // The second entry of two is current and loop is off, so there is no candidate at all: nothing
  // is tried, no flag changes and no notice goes out.
  ASSERT_TRUE(q.open(fake_list(2), true));
  ASSERT_TRUE(q.jump(1));
  reset_records();
  EXPECT_FALSE(q.step(true));
  EXPECT_TRUE(player.loads.empty());
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(q.position().index, 1u);
}

TEST_F(Queue, PreviousAtTheFirstEntryRewindsWithoutAnEvent) {
  ASSERT_TRUE(q.open(fake_list(3), true));
  reset_records();
  // Nothing comes before the first entry, so the step counts as done by rewinding the player. No
  // other entry starts, hence no reset.
  EXPECT_TRUE(q.step(false));
  EXPECT_EQ(player.restarts, 1);
  EXPECT_EQ(player.rewinds, 1);
  EXPECT_TRUE(player.loads.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(Queue, PreviousNeverWraps) {
  ASSERT_TRUE(q.open(fake_list(5), true));
  // The two failed jumps flag entries 1 and 2. The flags belong to the queue, so they stay when
  // the player's failing set is replaced below.
  player.failing = {"fake://e1", "fake://e2"};
  ASSERT_FALSE(q.jump(1));
  ASSERT_FALSE(q.jump(2));
  ASSERT_TRUE(q.jump(3));
  host.loop = true;
  player.failing = {"fake://e0"};
  reset_records();
  EXPECT_FALSE(q.step(false));
  EXPECT_EQ(player.loads, std::vector<std::string>{"fake://e0"});  // 2 and 1 flagged, no wrap to 4
  EXPECT_EQ(host.events, std::vector<std::string>{"queue"});
  // Playing: previous from 3 lands on 0.
  player.failing.clear();
  // The failed step above has flagged entry 0. A jump that plays clears the flag, and without that
  // the next step back would skip it.
  ASSERT_TRUE(q.jump(0));
  ASSERT_TRUE(q.jump(3));
  reset_records();
  EXPECT_TRUE(q.step(false));
  EXPECT_EQ(player.loads, std::vector<std::string>{"fake://e0"});
  EXPECT_EQ(host.events, std::vector<std::string>{"reset"});
}

TEST_F(Queue, JumpToAFlaggedEntry) {
  // A jump goes to the entry asked for even when it is flagged, while stepping passes over flagged
  // entries. This is how an entry that has recovered gets back into play.
  open_five_at_two_with_three_flagged();
  // It fails again: the flag count is unchanged, so no "player:queue".
  auto again = q.jump(3);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), OpenError::nothing_playable());
  EXPECT_EQ(player.loads, std::vector<std::string>{"fake://e3"});
  EXPECT_TRUE(host.events.empty());
  // It plays now: reset first, then the queue with the flag cleared.
  player.failing.clear();
  reset_records();
  EXPECT_TRUE(q.jump(3));
  EXPECT_EQ(host.events, (std::vector<std::string>{"reset", "queue"}));
  EXPECT_FALSE(host.last_view->items[3].unavailable);
  EXPECT_EQ(q.position().index, 3u);
}

TEST_F(Queue, JumpOutsideTheListSendsNothing) {
  ASSERT_TRUE(q.open(fake_list(3), true));
  reset_records();
  // The valid indexes are 0 to 2, so 3 is one past the end. The error is the same as for an entry
  // that does not play, but here no load is attempted.
  auto r = q.jump(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json(), json::parse(R"({"kind":"nothingPlayable"})"));
  EXPECT_TRUE(player.loads.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(Queue, OneEntryListAtItsEnd) {
  ASSERT_TRUE(q.open(fake_list(1), true));
  reset_records();
  // With loop on, the entry after the last one is the first, so a list of one loads the same
  // location again. That counts as a new start and sends a reset.
  host.loop = true;
  EXPECT_TRUE(q.on_finished(false));
  EXPECT_EQ(player.loads, std::vector<std::string>{"fake://e0"});
  EXPECT_EQ(player.autoplays.back(), true);
  EXPECT_EQ(host.events, std::vector<std::string>{"reset"});
  reset_records();
  host.loop = false;
  EXPECT_TRUE(q.on_finished(false));  // handled, though nothing started: the player stays ended
  EXPECT_TRUE(player.loads.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(Queue, LastEntryFailingWithoutLoop) {
  ASSERT_TRUE(q.open(fake_list(2), true));
  ASSERT_TRUE(q.jump(1));
  reset_records();
  // The argument true reports that the entry broke off with an error, so it is flagged. No entry
  // follows and loop is off, so nothing is loaded and the changed flag is all there is to tell.
  EXPECT_TRUE(q.on_finished(true));
  EXPECT_TRUE(player.loads.empty());
  EXPECT_EQ(host.events, std::vector<std::string>{"queue"});
  EXPECT_EQ(flags(), (std::vector<bool>{false, true}));
}

TEST_F(Queue, FinishedMovesOnToTheNextEntry) {
  ASSERT_TRUE(q.open(fake_list(3), true));
  reset_records();
  // Here the argument is false: the entry came to its normal end, so it is not flagged and the
  // queue goes on from 0 to 1. The default aspect is set again for the new entry.
  EXPECT_TRUE(q.on_finished(false));
  EXPECT_EQ(player.loads, std::vector<std::string>{"fake://e1"});
  EXPECT_EQ(player.aspects, std::vector<std::string>{"16:9"});
  EXPECT_EQ(host.events, std::vector<std::string>{"reset"});
  EXPECT_EQ(q.position().index, 1u);
}

TEST_F(Queue, WithoutAListNothingHappens) {
  // False tells the caller that the queue has not dealt with the end. With a list the answer is
  // true, even when nothing more can be played.
  EXPECT_FALSE(q.on_finished(false));
  EXPECT_FALSE(q.on_finished(true));
  EXPECT_FALSE(q.step(true));
  EXPECT_FALSE(q.step(false));
  q.clear();
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(q.position().index, std::nullopt);
  EXPECT_EQ(q.position().length, 0u);
  EXPECT_EQ(player.rewinds, 0);
}

TEST_F(Queue, ClearSendsTheEmptyViewOnce) {
  ASSERT_TRUE(q.open(fake_list(2), true));
  reset_records();
  q.clear();
  // The second call finds the queue already empty and sends nothing.
  q.clear();
  EXPECT_EQ(host.events, std::vector<std::string>{"queue"});
  EXPECT_EQ(*host.last_view, queue::QueueView{});
  EXPECT_TRUE(player.loads.empty());  // the player is not touched
}

TEST_F(Queue, SingleItemsAndHls) {
  // The queue is filled first so that emptying it can be seen as a notice.
  ASSERT_TRUE(q.open(fake_list(2), true));
  reset_records();
  // An HLS playlist empties the queue and plays the file itself.
  auto hls = write_list("live.m3u8", {"#EXT-X-VERSION:3", "#EXTINF:4,", "seg0.ts"});
  ASSERT_TRUE(q.open(hls, false));
  EXPECT_EQ(player.loads, std::vector<std::string>{hls});
  EXPECT_EQ(player.autoplays.back(), false);
  EXPECT_EQ(host.events, std::vector<std::string>{"queue"});
  EXPECT_TRUE(q.view().items.empty());
  EXPECT_TRUE(player.aspects.empty());  // single items keep the interface's aspect
  // A plain file, unchanged.
  reset_records();
  ASSERT_TRUE(q.open(" /media/film.mkv", true));
  EXPECT_EQ(player.loads, std::vector<std::string>{" /media/film.mkv"});
  // The queue was already empty from the HLS file, so opening a single item changes nothing in it
  // and no notice is due.
  EXPECT_TRUE(host.events.empty());
  player.failing = {"http://x/a"};
  EXPECT_EQ(q.open("http://x/a", true).error().to_json(),
            json::parse(R"({"kind":"engine","message":"failed to create media for: http://x/a"})"));
}

TEST_F(Queue, UdpAddresses) {
  // Recognised through the surrounding space, but played as given.
  ASSERT_TRUE(q.open(" udp://@239.1.1.1:5004", true));
  EXPECT_EQ(player.loads, std::vector<std::string>{" udp://@239.1.1.1:5004"});
  // A name is the player's to look up, off this thread: the queue checks only the grammar.
  reset_records();
  ASSERT_TRUE(q.open("udp://@no-such-name.invalid:5004", true));
  EXPECT_EQ(player.loads, std::vector<std::string>{"udp://@no-such-name.invalid:5004"});
  // Refused before the player is touched.
  struct Case {
    const char* address;
    const char* message;
  };
  // The first row also shows that the scheme is recognised in upper case. Ports 0 and 70000 lie
  // just below and well above the allowed range.
  const Case refused[] = {{"UDP://[::1]:5004", "IPv6 addresses are not supported"},
                          {"udp://239.1.1.1:0", "the port must be a number from 1 to 65535"},
                          {"udp://239.1.1.1:70000", "the port must be a number from 1 to 65535"}};
  reset_records();
  for (const auto& c : refused) {
    auto r = q.open(c.address, true);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error(), (OpenError{OpenError::Kind::bad_address, c.message})) << c.address;
    EXPECT_EQ(r.error().to_json()["kind"], "badAddress");
  }
  EXPECT_TRUE(player.loads.empty());
  // Accepted by the parser, refused by the player: a receive error.
  player.failing = {"udp://239.1.1.1:1"};
  EXPECT_EQ(q.open("udp://239.1.1.1:1", true).error(),
            (OpenError{OpenError::Kind::receive, "failed to create media for: udp://239.1.1.1:1"}));
}

TEST_F(Queue, PlaylistErrorsKeepTheQueue) {
  ASSERT_TRUE(q.open(fake_list(2), true));
  auto before = q.view();
  std::string many = "";
  // The loop includes 5000 itself, so it writes 5001 entries, one more than the limit.
  for (int i = 0; i <= 5000; ++i) many += "fake://x" + std::to_string(i) + "\n";
  test_support::write_file(dir.path() / "many.m3u", many);
  test_support::write_file(dir.path() / "empty.m3u", "#EXTM3U\n");
  struct Case {
    std::string path;
    json error;
  };
  const Case cases[] = {
      {(dir.path() / "many.m3u").string(), json::parse(R"({"kind":"tooMany","limit":5000})")},
      {(dir.path() / "empty.m3u").string(), json::parse(R"({"kind":"empty"})")},
      {(dir.path() / "nope.m3u").string(),
       json::parse(R"j({"kind":"unreadable","message":"No such file or directory (os error 2)"})j")},
      {"file://server.m3u", json::parse(R"({"kind":"unreadable","message":"not a file address: file://server.m3u"})")},
  };
  reset_records();
  for (const auto& c : cases) {
    auto r = q.open(c.path, true);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().to_json(), c.error) << c.path;
  }
  // The comparison covers the name, the source and the entries with their flags. The new list must
  // therefore be read in full before the old one is given up.
  EXPECT_EQ(q.view(), before);
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(player.loads.empty());
}

TEST_F(Queue, PlaylistTitle) {
  // Three entries: 0 is a.mp3 with the title Real Title, 1 is b.mp3 without a title, and 2 is
  // a.mp3 again, titled Other. The open starts entry 0.
  ASSERT_TRUE(q.open(write_list("t.m3u", {"#EXTINF:1,Real Title", "fake://h/a.mp3", "fake://h/b.mp3",
                                          "#EXTINF:1,Other", "fake://h/a.mp3"}),
                     true));
  EXPECT_EQ(q.playlist_title("fake://h/a.mp3"), "Real Title");  // the first match
  // The entry does have a title in the view, but one derived from its location, and that does not
  // count as a playlist title.
  EXPECT_EQ(q.playlist_title("fake://h/b.mp3"), std::nullopt);  // its title is the file name
  EXPECT_EQ(q.playlist_title("fake://h/c.mp3"), std::nullopt);
  ASSERT_TRUE(q.jump(2));
  EXPECT_EQ(q.playlist_title("fake://h/a.mp3"), "Other");  // the current entry first
}

TEST(OpenErrorForms, JsonAndDiagnostic) {
  using K = OpenError::Kind;
  struct Case {
    OpenError error;
    const char* json;
    const char* diagnostic;
  };
  // The limit kinds take their number from the code and ignore the message, which is empty in
  // these rows. Quotes inside a message are escaped in both forms.
  const Case cases[] = {
      {{K::unreadable, "x \"y\""}, R"({"kind":"unreadable","message":"x \"y\""})", R"(Unreadable { message: "x \"y\"" })"},
      {{K::too_large, {}}, R"({"kind":"tooLarge","limitMb":16})", "TooLarge { limit_mb: 16 }"},
      {{K::too_many, {}}, R"({"kind":"tooMany","limit":5000})", "TooMany { limit: 5000 }"},
      {{K::empty, {}}, R"({"kind":"empty"})", "Empty"},
      {{K::nothing_playable, {}}, R"({"kind":"nothingPlayable"})", "NothingPlayable"},
      {{K::bad_address, "b"}, R"({"kind":"badAddress","message":"b"})", R"(BadAddress { message: "b" })"},
      {{K::receive, "r"}, R"({"kind":"receive","message":"r"})", R"(Receive { message: "r" })"},
      {{K::engine, "e"}, R"({"kind":"engine","message":"e"})", R"(Engine { message: "e" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_json(), json::parse(c.json)) << c.json;
    EXPECT_EQ(c.error.to_json().begin().key(), "kind");
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

// ── the application side ──

struct RecordingSink : app::EventSink {
  // Lets emit be called from another thread. The tests read the events without it, after the calls
  // that send them have returned.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    // Storing the payload as plain json sorts its keys, so event comparisons in these tests do not
    // depend on the key order.
    events.emplace_back(std::string(name), payload);
  }
};

class AppSide : public ::testing::Test {
 protected:
  test_support::TempDir home;
  // Comes after the folder whose path it uses and before the members that follow, so they are
  // built with HOME already pointing there.
  test_support::ScopedEnv env{"HOME", home.path().string()};
  audio_meter::LevelmeterHub hub;
  audio_output::AudioOutputEngine engine{hub};
  std::unique_ptr<player_prefs::PlayerPrefs> prefs =
      player_prefs::PlayerPrefs::restore_from(home.path() / "unused.json", engine);
  // The host refers to the preferences and the queue refers to the host, so this order of
  // declaration has to be kept.
  app::AppQueueHost host{*prefs};
  RecordingSink sink;
  std::mutex player_lock;
  FakePlayer player{player_lock};
  queue::PlayQueue q{player_lock, player, host};

  void write_settings(std::string_view text) {
    // Has to be the place where the host looks for the settings under HOME; with another path the
    // aspect would come back as auto.
    auto dir = home.path() / "Library/Application Support/Quorvel/Sorvanta/Player";
    fs::create_directories(dir);
    test_support::write_file(dir / "settings.json", text);
  }
};

TEST_F(AppSide, HostReadsLoopAndAspect) {
  EXPECT_FALSE(host.looping());
  prefs->set_loop(true);
  EXPECT_TRUE(host.looping());
  struct Case {
    const char* settings;
    const char* aspect;
  };
  // A string is taken as it stands, even an empty one. A number, a missing key, a root that is not
  // an object and text that is not JSON fall back to auto.
  const Case cases[] = {{R"({"defaultAspectRatio":"16:9"})", "16:9"}, {R"({"defaultAspectRatio":""})", ""},
                        {R"({"defaultAspectRatio":4})", "auto"},       {R"({})", "auto"},
                        {R"([1])", "auto"},                           {"not json", "auto"}};
  for (const auto& c : cases) {
    // The file is rewritten between calls to the same host, so the host must read it anew for each
    // answer and not keep the first one.
    write_settings(c.settings);
    EXPECT_EQ(host.default_aspect(), c.aspect) << c.settings;
  }
}

TEST_F(AppSide, EventsOnlyOnceAttached) {
  // Notices sent before a sink is attached are dropped, not kept for later: the sink ends up with
  // the two sent afterwards.
  host.list_changed(queue::QueueView{"n", "s", {}});
  host.entry_started();
  host.attach(sink);
  RecordingSink other;
  host.attach(other);  // the slot is filled once
  host.entry_started();
  host.list_changed(queue::QueueView{"n", "s", {{"t", "l", 2.5, true}}});
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_TRUE(other.events.empty());
  EXPECT_EQ(sink.events[0].first, "levelmeter:reset");
  EXPECT_TRUE(sink.events[0].second.is_null());
  EXPECT_EQ(sink.events[1].first, "player:queue");
  EXPECT_EQ(sink.events[1].second, json::parse(R"({"name":"n","source":"s",
      "items":[{"title":"t","location":"l","duration":2.5,"unavailable":true}]})"));
}

TEST_F(AppSide, Commands) {
  host.attach(sink);
  write_settings(R"({"defaultAspectRatio":"4:3"})");
  test_support::ManualLoop loop;
  app::App a;
  a.loop = &loop;
  a.queue = &q;
  // Jobs run at once on the calling thread, so the queue is used by one thread here and the order
  // of the events is fixed.
  commands::Registry registry(app::command_table(), a, loop, [](std::function<void()> job) { job(); });
  // The callback writes to a local variable, so the call must not return before the reply has
  // come. Running the loop until then takes care of replies that are posted to it.
  auto call = [&](std::string name, json args = json::object()) {
    std::optional<commands::Reply> reply;
    EXPECT_TRUE(registry.dispatch({name, std::move(args), nullptr, [&](commands::Reply r) { reply = std::move(r); }}));
    loop.run_until([&] { return reply.has_value(); });
    return *reply;
  };

  // The #EXTINF line belongs to e0 alone; e1 and e2 get their titles from their locations. The
  // list has no #EXTM3U header and is still accepted.
  std::string text = "#EXTINF:5,Some Artist - Some Song\n";
  for (int i = 0; i < 3; ++i) text += "fake://e" + std::to_string(i) + "\n";
  auto list = home.path() / "l.m3u";
  test_support::write_file(list, text);
  EXPECT_EQ(call("load_media", {{"path", list.string()}, {"autoplay", true}}), commands::ok());
  EXPECT_EQ(player.aspects, std::vector<std::string>{"4:3"});
  EXPECT_EQ(call("get_queue")->at("items").size(), 3u);
  EXPECT_EQ(call("get_queue")->at("name"), "l");
  // The entry's title is the track-info hint of its location.
  EXPECT_EQ(call("get_track_info", {{"path", "fake://e0"}}),
            commands::ok(nlohmann::ordered_json::parse(R"({"title":"Some Song","artist":"Some Artist"})")));
  // The title of e1 is just its file name, so the queue offers no hint and both fields are null.
  EXPECT_EQ(call("get_track_info", {{"path", "fake://e1"}}), commands::ok(nlohmann::ordered_json::parse(R"({"title":null,"artist":null})")));
  // The current entry goes from 0 to 1, back to 0, and then stays there: the second queue_previous
  // rewinds and sends no event.
  EXPECT_EQ(call("queue_next"), commands::ok(true));
  EXPECT_EQ(call("queue_previous"), commands::ok(true));
  EXPECT_EQ(call("queue_previous"), commands::ok(true));  // at 0: rewinds
  EXPECT_EQ(player.rewinds, 1);
  EXPECT_EQ(call("queue_jump", {{"index", 2}}), commands::ok());
  EXPECT_EQ(call("queue_jump", {{"index", 3}}), commands::fail(nlohmann::ordered_json::parse(R"({"kind":"nothingPlayable"})")));
  // A negative or fractional index is refused while the arguments are read and gives a plain text
  // error. Index 3 above is a valid number, so it reaches the queue and gives an error object.
  EXPECT_EQ(call("queue_jump", {{"index", -1}}).error(),
            "invalid args `index` for command `queue_jump`: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(call("queue_jump", {{"index", 1.5}}).error(),
            "invalid args `index` for command `queue_jump`: invalid type: floating point `1.5`, expected usize");
  // The failed load leaves the list in place, so queue_clear below still has entries to remove and
  // sends its event.
  EXPECT_EQ(call("load_media", {{"path", (home.path() / "none.m3u").string()}, {"autoplay", true}}),
            commands::fail(nlohmann::ordered_json::parse(R"j({"kind":"unreadable","message":"No such file or directory (os error 2)"})j")));
  EXPECT_EQ(call("queue_clear"), commands::ok());
  EXPECT_EQ(call("get_queue"), commands::ok(nlohmann::ordered_json::parse(R"({"name":"","source":"","items":[]})")));

  // The events, in order: open → queue; next → reset; previous → reset; jump → reset; clear → queue.
  std::vector<std::string> names;
  // Five events in total: the rewind, the refused jumps, the failed load and the queries add none.
  for (const auto& [name, payload] : sink.events) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"player:queue", "levelmeter:reset", "levelmeter:reset",
                                             "levelmeter:reset", "player:queue"}));
}

TEST(QueueCommandsWithoutAQueue, AnswerLikeAnEmptyQueue) {
  test_support::ManualLoop loop;
  // The queue pointer is left unset, so the commands have to answer without one.
  app::App a;
  commands::Registry registry(app::command_table(), a, loop, [](std::function<void()> job) { job(); });
  auto call = [&](std::string name, json args = json::object()) {
    std::optional<commands::Reply> reply;
    registry.dispatch({name, std::move(args), nullptr, [&](commands::Reply r) { reply = std::move(r); }});
    // The reply is read without running the loop, so this helper suits just the commands that
    // answer during dispatch.
    return *reply;
  };
  EXPECT_EQ(call("get_queue"), commands::ok(nlohmann::ordered_json::parse(R"({"name":"","source":"","items":[]})")));
  EXPECT_EQ(call("queue_next"), commands::ok(false));
  EXPECT_EQ(call("queue_clear"), commands::ok());
  EXPECT_EQ(call("queue_jump", {{"index", 0}}), commands::fail(nlohmann::ordered_json::parse(R"({"kind":"nothingPlayable"})")));
  // Unlike stepping and clearing, loading cannot be answered as if the queue were empty, so it
  // reports an error.
  EXPECT_FALSE(call("load_media", {{"path", "/x.mp3"}, {"autoplay", true}}));
}

}  // namespace

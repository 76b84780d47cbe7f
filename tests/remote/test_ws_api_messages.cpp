// Requests of one client and their byte-exact replies, without a socket: the client's queue
// is a list the test reads.
#include <gtest/gtest.h>

#include "remote/fake_control.hpp"
#include "remote/ws_api/messages.hpp"
#include "remote/ws_api/tree.hpp"
#include "support/support.hpp"

using ws_api::Snapshot;

namespace {

struct Client {
  // Declared before inner, which is made with it, so it is still there when the test's hold on
  // inner ends.
  test_support::FakeControl control;
  std::shared_ptr<ws_api::Inner> inner;
  // Shared with the tx function below, which keeps its own copy of the pointer, so the list lives
  // as long as the handle that writes to it.
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
  std::uint32_t id = 1;

  explicit Client(std::string token = "secret", Snapshot s = {}) {
    // Inner gets the snapshot twice, as values and in wire form. Both are made from the same s,
    // otherwise reads and the decisions made on writes could disagree.
    inner = std::make_shared<ws_api::Inner>(control, std::move(token), s, ws_api::snapshot_to_wire(s));
    ws_api::ClientHandle handle;
    handle.tx = [sent = sent](std::shared_ptr<const std::string> text) { sent->push_back(*text); };
    inner->clients.emplace(id, std::move(handle));
  }
  // The one reply to `request`, or "" when there was none.
  std::string ask(std::string_view request) {
    // Clearing first ties the result to this request. The reply is expected in the list by the
    // time handle_incoming returns, so there is nothing to wait for.
    sent->clear();
    ws_api::handle_incoming(*inner, id, request);
    EXPECT_LE(sent->size(), 1u);
    return sent->empty() ? std::string() : sent->front();
  }
  // at() throws when the client is gone, so this cannot be used after clients has been emptied.
  std::vector<std::string> subscriptions() { return inner->clients.at(id).subscriptions; }
};

// The reply when there is no usable method: a missing method, a number or null reads as an empty
// string, a missing msgID as null, and no path is echoed.
constexpr const char* kInvalidEmpty = R"({"error":{"code":1203,"message":"invalid path"},"method":"","msgID":null,"success":false})";

}  // namespace

// Text that does not parse has no msgID to answer to and is dropped. Text that is valid JSON but
// no usable request, such as 42 or [], is answered with 1203.
TEST(WsMessages, NotJsonGetsNoReplyAndOtherShapesGetInvalidPath) {
  Client c;
  for (const char* text : {"hello", R"({"method":"get")", R"({"method":"get"} x)", "", "\xEF\xBB\xBF{}"})
    EXPECT_EQ(c.ask(text), "") << text;
  // Nested deeper than 64 is treated as not JSON at all.
  EXPECT_EQ(c.ask(std::string(65, '[') + std::string(65, ']')), "");
  // The other side of the limit: 64 brackets still parse, so a reply comes.
  EXPECT_NE(c.ask(std::string(64, '[') + std::string(64, ']')), "");
  for (const char* text : {"42", "[]", "{}", R"({"method":5})", R"({"msgID":null,"method":null})"})
    EXPECT_EQ(c.ask(text), kInvalidEmpty) << text;
  EXPECT_EQ(c.ask(R"({"method":"ping"})"),
            R"({"error":{"code":1203,"message":"invalid path"},"method":"ping","msgID":null,"success":false})");
  // Method names are case sensitive, so GET is unknown even with a valid path. What could be read
  // of the request, here msgID and path, is still echoed.
  EXPECT_EQ(c.ask(R"({"method":"GET","path":"/player","msgID":3})"),
            R"({"error":{"code":1203,"message":"invalid path"},"method":"GET","msgID":3,"path":"/player","success":false})");
}

// A msgID can be any JSON value and is returned with its type: 2.5 stays a number. Inside an
// object the values stay but the keys come out sorted, so z before a returns as a before z.
TEST(WsMessages, MsgIdComesBackUnchanged) {
  Client c;
  EXPECT_EQ(c.ask(R"({"msgID":"a","method":"subscribe","path":"/player"})"),
            R"({"method":"subscribe","msgID":"a","path":"/player","success":true})");
  EXPECT_EQ(c.ask(R"({"msgID":2.5,"method":"subscribe","path":"/player"})"),
            R"({"method":"subscribe","msgID":2.5,"path":"/player","success":true})");
  EXPECT_EQ(c.ask(R"({"msgID":{"z":1,"a":[true]},"method":"subscribe","path":"/player"})"),
            R"({"method":"subscribe","msgID":{"a":[true],"z":1},"path":"/player","success":true})");
}

// Trailing slashes are cut, so "/player/time//" is answered as "/player/time". A lone "/" is cut
// down to nothing and treated like a missing path, with no path in the reply. Leading slashes are
// not folded: "//player" is kept as it is and refused.
TEST(WsMessages, GetNormalisesThePath) {
  Snapshot s;
  s.position_ms = 1500;
  Client c("secret", s);
  EXPECT_EQ(c.ask(R"({"msgID":4,"method":"get","path":"/player/time//"})"),
            R"({"method":"get","msgID":4,"path":"/player/time","payload":1500,"success":true})");
  auto reply = c.ask(R"({"msgID":4,"method":"get","path":"/player/"})");
  EXPECT_TRUE(reply.starts_with(R"({"method":"get","msgID":4,"path":"/player","payload":{"_duration":0,)")) << reply;
  for (const char* request : {R"({"method":"get","path":"/"})", R"({"method":"get"})", R"({"method":"get","path":""})"})
    EXPECT_EQ(c.ask(request), R"({"error":{"code":1203,"message":"invalid path"},"method":"get","msgID":null,"success":false})");
  EXPECT_EQ(c.ask(R"({"method":"get","path":"//player"})"),
            R"({"error":{"code":1203,"message":"invalid path"},"method":"get","msgID":null,"path":"//player","success":false})");
}

// Authorisation is checked before the path. The same set on /nowhere gives 1280 at first and 1203
// after the auth, so an unauthorised client learns nothing about which paths exist from its
// writes.
TEST(WsMessages, SetNeedsAuthorisationFirst) {
  Client c;
  EXPECT_EQ(c.ask(R"({"msgID":2,"method":"set","path":"/audio/mixers/0/faders/1/on","payload":true})"),
            R"({"error":{"code":1280,"message":"authentication required"},"method":"set","msgID":2,"path":"/audio/mixers/0/faders/1/on","success":false})");
  EXPECT_EQ(c.ask(R"({"method":"set","path":"/nowhere","payload":1})"),
            R"({"error":{"code":1280,"message":"authentication required"},"method":"set","msgID":null,"path":"/nowhere","success":false})");
  EXPECT_EQ(c.ask(R"({"msgID":1,"method":"auth","token":"secret"})"), R"({"method":"auth","msgID":1,"success":true})");
  EXPECT_EQ(c.ask(R"({"method":"set","path":"/nowhere","payload":1})"),
            R"({"error":{"code":1203,"message":"invalid path"},"method":"set","msgID":null,"path":"/nowhere","success":false})");
  // A template for the four refusals below; its "{}" is replaced by the path of the case.
  const char* invalid = R"({"error":{"code":-32602,"message":"invalid params"},"method":"set","msgID":null,"path":"{}","success":false})";
  // Two values that are not writable, a string where a number belongs, and a node that has
  // children instead of a value.
  for (auto [path, payload] : {std::pair{"/player/_state", "\"playing\""}, std::pair{"/player/time", "\"10\""},
                               std::pair{"/player", "{}"}, std::pair{"/general/_uptime", "1"}}) {
    std::string expected = invalid;
    expected.replace(expected.find("{}"), 2, path);
    EXPECT_EQ(c.ask(fmt::format(R"({{"method":"set","path":"{}","payload":{}}})", path, payload)), expected) << path;
  }
  // A refused set must not reach the player, not even in part.
  EXPECT_TRUE(c.control.calls().empty());
  EXPECT_EQ(c.ask(R"({"method":"set","path":"/player/time","payload":{"b":1,"a":2}})"),
            R"({"error":{"code":-32602,"message":"invalid params"},"method":"set","msgID":null,"path":"/player/time","success":false})");
  // The reply echoes the payload as sent, 1234.5, while the player is given whole milliseconds:
  // the call recorded below is 1235.
  EXPECT_EQ(c.ask(R"({"msgID":7,"method":"set","path":"/player/time","payload":1234.5})"),
            R"({"method":"set","msgID":7,"path":"/player/time","payload":1234.5,"success":true})");
  EXPECT_EQ(c.ask(R"({"method":"set","path":"/player/file","payload":"relative/a.wav"})"),
            R"({"error":{"code":-32602,"message":"not an absolute path: relative/a.wav"},"method":"set","msgID":null,"path":"/player/file","success":false})");
  EXPECT_EQ(c.control.calls(), std::vector<std::string>{"seek_ms 1235"});
}

// Turning the fader on while stopped plays, and pausing while stopped does nothing. Once the
// snapshot says paused, fader on and paused false both play, which makes three calls. The decision
// rests on the stored snapshot, not on a question to the player.
TEST(WsMessages, WritesUseTheLastSnapshotsFlags) {
  Client c;
  c.ask(R"({"method":"auth","token":"secret"})");
  c.ask(R"({"method":"set","path":"/audio/mixers/0/faders/1/on","payload":true})");
  c.ask(R"({"method":"set","path":"/player/paused","payload":true})");  // stopped: nothing
  {
    // The lock ends with this block, before the next request reads the same snapshot.
    std::lock_guard lock(c.inner->snapshot_mutex);
    c.inner->snapshot.paused = true;
  }
  c.ask(R"({"method":"set","path":"/audio/mixers/0/faders/1/on","payload":true})");
  c.ask(R"({"method":"set","path":"/player/paused","payload":false})");
  EXPECT_EQ(c.control.calls(), (std::vector<std::string>{"play", "play", "play"}));
}

// The token is compared exactly: a trailing space, another case or a missing token fails. After a
// success a later wrong token is answered with an error but does not take the authorisation away,
// so the set that follows still works.
TEST(WsMessages, AuthIsExactAndStaysWithTheConnection) {
  constexpr const char* failed = R"({"error":{"code":1281,"message":"authentication failed"},"method":"auth","msgID":null,"success":false})";
  Client c;
  EXPECT_EQ(c.ask(R"({"method":"auth","token":"secret "})"), failed);
  EXPECT_EQ(c.ask(R"({"method":"auth","token":"Secret"})"), failed);
  EXPECT_EQ(c.ask(R"({"method":"auth"})"), failed);
  EXPECT_FALSE(c.inner->clients.at(1).authed);
  EXPECT_EQ(c.ask(R"({"method":"auth","token":"secret"})"), R"({"method":"auth","msgID":null,"success":true})");
  EXPECT_EQ(c.ask(R"({"method":"auth","token":"wrong"})"), failed);
  EXPECT_TRUE(c.inner->clients.at(1).authed);
  EXPECT_EQ(c.ask(R"({"method":"set","path":"/player/loop","payload":true})"),
            R"({"method":"set","msgID":null,"path":"/player/loop","payload":true,"success":true})");

  // An empty token means read-only, so a client that sends an empty token must not pass because
  // the two texts are equal.
  Client readonly("");
  EXPECT_EQ(readonly.ask(R"({"method":"auth","token":""})"), failed);
  EXPECT_FALSE(readonly.inner->clients.at(1).authed);
  // answer() returns the reply without sending it and reports the refused token in a flag, so a
  // caller can count refusals without reading the reply text.
  auto answer = ws_api::answer(*readonly.inner, 1, R"({"method":"auth","token":""})");
  EXPECT_TRUE(answer.auth_failed);
}

// The path is normalised before it is stored, so "/player" and "/player/" make one entry.
// Unsubscribing from /player/time succeeds but removes nothing, because the entry is its parent; a
// path has to be given up as it was subscribed.
TEST(WsMessages, SubscriptionsKeepOneEntryPerPath) {
  Client c;
  c.ask(R"({"method":"subscribe","path":"/player"})");
  c.ask(R"({"method":"subscribe","path":"/player/"})");
  EXPECT_EQ(c.subscriptions(), std::vector<std::string>{"/player"});
  EXPECT_EQ(c.ask(R"({"method":"unsubscribe","path":"/player/time"})"),
            R"({"method":"unsubscribe","msgID":null,"path":"/player/time","success":true})");
  EXPECT_EQ(c.subscriptions(), std::vector<std::string>{"/player"});
  EXPECT_EQ(c.ask(R"({"method":"subscribe","path":"/general"})"),
            R"({"method":"subscribe","msgID":null,"path":"/general","success":true})");
  EXPECT_EQ(c.ask(R"({"method":"subscribe","path":"/player/nothing"})"),
            R"({"error":{"code":1203,"message":"invalid path"},"method":"subscribe","msgID":null,"path":"/player/nothing","success":false})");
  EXPECT_EQ(c.ask(R"({"method":"unsubscribe","path":"/nothing"})"),
            R"({"error":{"code":1203,"message":"invalid path"},"method":"unsubscribe","msgID":null,"path":"/nothing","success":false})");
  c.ask(R"({"method":"unsubscribe","path":"/player"})");
  EXPECT_EQ(c.subscriptions(), std::vector<std::string>{"/general"});
}

// With no client entry there is no queue to write to, so nothing is sent. answer() still works out
// a reply, so it must cope with an id that has just disappeared.
TEST(WsMessages, AClientThatLeftGetsNothing) {
  Client c;
  c.inner->clients.clear();
  EXPECT_EQ(c.ask(R"({"method":"get","path":"/player/time"})"), "");
  auto a = ws_api::answer(*c.inner, 1, R"({"method":"auth","token":"secret"})");
  EXPECT_EQ(a.reply, R"({"method":"auth","msgID":null,"success":true})");
}

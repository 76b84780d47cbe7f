// The OSC address space, its value laws, packing and decoding, settings, and the shared
// record's answers and feedback ticks on an injected clock over loopback.

#include <gtest/gtest.h>

#include <cmath>

#include "osc_fixtures.hpp"
#include "remote/osc/osc_address.hpp"
#include "remote/osc/osc_inner.hpp"
#include "remote/osc/osc_settings.hpp"
#include "support/support.hpp"

using namespace osc;
using namespace std::chrono_literals;
using osc_test::FakeControl;
using osc_test::Peer;

namespace {

// Lets the tables below write an argument list as plain braces: {1}, {0.5f} and {true} each become
// a Value of their own type, which matters because the rules depend on the type.
Message msg(std::string address, std::vector<Value> args = {}) { return Message{std::move(address), std::move(args)}; }

// Tells apart two outcomes of parse(): no result for an unknown address, and a result of kind
// `ignore` for a known address with unusable arguments. The first records a test failure and still
// returns a kind, so the caller's table runs on to its end.
Command::Kind kind_of(const Message& m) {
  auto c = parse(m);
  EXPECT_TRUE(c) << m.address;
  return c ? c->kind : Command::Kind::ignore;
}

// Big-endian helpers for crafting raw datagrams.
void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  // Writes an OSC string: the text, at least one zero, then zeros up to a multiple of four.
  // "/play" (5) takes 8 bytes and "/master/mute" (12) takes 16, since the terminator is needed
  // even when the text already fits. The padding counts from the start of `out`, so `out` must be
  // aligned before the call.
  out.insert(out.end(), s.begin(), s.end());
  do out.push_back(0);
  while (out.size() % 4);
}
// The shift runs 24, 16, 8, 0 and the cast keeps the low byte, so 400 (0x190) is written as 00 00
// 01 90. `s` has to be signed, or the loop condition would hold for ever.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A bundle (time tag "immediately") whose one element is `inner`.
std::vector<std::uint8_t> in_bundle(const std::vector<std::uint8_t>& inner) {
  // The wrapping adds 20 bytes: 8 for "#bundle" with its zero, 8 for the time tag and 4 for the
  // element size. Since `inner` may itself be a bundle, repeated calls build nested ones.
  std::vector<std::uint8_t> outer;
  put_str(outer, "#bundle");
  put_u32(outer, 0);
  put_u32(outer, 1);
  put_u32(outer, static_cast<std::uint32_t>(inner.size()));
  outer.insert(outer.end(), inner.begin(), inner.end());
  return outer;
}

}  // namespace

// Triggers such as "/play" act without an argument or with a finite non-zero number or true; zero,
// false, text, NaN and infinity are ignored, so a button's release does not fire a second time.
// Value addresses such as "/time" are queries when bare and commands when given a number, and
// read-only ones such as "/playing" ignore an argument.
TEST(AddressTable, ArgumentRules) {
  using K = Command::Kind;
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    Message m;
    K kind;
  } cases[] = {
      {msg("/play"), K::act},
      {msg("/play", {1}), K::act},
      {msg("/play", {0.5f}), K::act},
      {msg("/play", {true}), K::act},
      {msg("/play", {-2.0}), K::act},
      {msg("/play", {1e-40f}), K::act},  // a subnormal is not zero
      {msg("/play", {0}), K::ignore},
      {msg("/play", {false}), K::ignore},
      {msg("/play", {std::string("1")}), K::ignore},
      {msg("/play", {nan}), K::ignore},
      {msg("/play", {inf}), K::ignore},
      {msg("/pause", {0}), K::ignore},
      {msg("/time"), K::query},
      {msg("/time", {12.3456}), K::act},
      {msg("/time", {std::string("12")}), K::ignore},
      {msg("/master/volume", {std::string("1")}), K::ignore},
      {msg("/master/volume", {nan}), K::ignore},
      {msg("/master/mute", {std::int64_t{0}}), K::act},
      {msg("/playing"), K::query},
      {msg("/playing", {1}), K::ignore},
      {msg("/lufs"), K::query},
      {msg("/load"), K::ignore},
      {msg("/load", {5}), K::ignore},
      {msg("/load", {std::string("/a.wav")}), K::act},
      {msg("/info", {std::string("x"), 3}), K::act},
      {msg("/subscribe"), K::act},
      {msg("/refresh", {0}), K::ignore},
      {msg("/rewind", {OtherArg{'['}, OtherArg{']'}}), K::ignore},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.m), c.kind) << c.m.address;
  // These are refused outright rather than ignored: matching is case-sensitive, a trailing slash
  // counts, and "*" is not expanded as a pattern.
  for (const char* unknown : {"/Play", "/play/", "/", "", "/pla*", "/master/vu/l"})
    EXPECT_FALSE(parse(msg(unknown))) << unknown;
}

// A port is cut to a whole number before the range check, so 1.9 gives 1 while 0.5 becomes 0 and
// is refused. Text is not converted, even when it spells a number.
TEST(AddressTable, PortAndLoadArguments) {
  struct Case {
    Value v;
    std::optional<std::uint16_t> port;
  } ports[] = {{9000, 9000}, {1.9, 1}, {0, std::nullopt}, {70000, std::nullopt}, {65535.0, 65535},
               {std::string("9000"), std::nullopt}, {0.5f, std::nullopt}};
  for (const auto& c : ports) EXPECT_EQ(port_arg(msg("/subscribe", {c.v})), c.port);
  EXPECT_EQ(port_arg(msg("/subscribe")), std::nullopt);

  // Only a numeric zero as second argument turns autoplay off. NaN compares unequal to zero and
  // text is not a number, so both leave it on, as does a missing argument.
  struct Load {
    std::vector<Value> args;
    bool autoplay;
  } loads[] = {{{std::string("/a")}, true},
               {{std::string("/a"), 0}, false},
               {{std::string("/a"), 0.0f}, false},
               {{std::string("/a"), 2}, true},
               {{std::string("/a"), std::nan("")}, true},
               {{std::string("/a"), std::string("no")}, true}};
  for (const auto& c : loads) {
    auto command = parse(msg("/load", c.args));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->path, "/a");
    EXPECT_EQ(command->autoplay, c.autoplay);
  }
}

TEST(VolumeLaw, FaderAndDecibelsToPercentAndBack) {
  struct In {
    double fader;
    std::uint32_t percent;
  } faders[] = {{1.0, 100}, {2.0, 100}, {0.75, 100}, {0.5, 44}, {0.25, 11}, {0.1, 2}, {0.0075, 0}, {-3, 0}};
  for (const auto& c : faders) EXPECT_EQ(db_to_percent(fader_to_db(c.fader)), c.percent) << c.fader;
  // Decibels follow the amplitude rule 10^(dB/20): -6 gives 0.501, so 50 percent. Values above 0
  // dB are capped at 100.
  struct Db {
    double db;
    std::uint32_t percent;
  } dbs[] = {{-6, 50}, {3, 100}, {0.005, 100}, {-1000, 0}, {-160, 0}};
  for (const auto& c : dbs) EXPECT_EQ(db_to_percent(c.db), c.percent) << c.db;

  // The way back inverts the same curve: 25 percent gives 0.75 · √0.25 = 0.375 and 20 ·
  // log10(0.25) = -12.04. The fader is rounded to three decimals and the level to one, which is
  // why exact float comparison works here. Volume 0 has no logarithm and is reported as -160.
  struct Out {
    std::uint32_t volume;
    float fader, db;
  } outs[] = {{0, 0.0f, -160.0f}, {1, 0.075f, -40.0f}, {10, 0.237f, -20.0f}, {25, 0.375f, -12.0f},
              {50, 0.53f, -6.0f}, {71, 0.632f, -3.0f},  {100, 0.75f, 0.0f},   {44, 0.497f, -7.1f}};
  for (const auto& c : outs) {
    PlayerView v;
    v.volume = c.volume;
    auto m = state_map(v, 0);
    EXPECT_EQ(std::get<float>(m["/master/volume"]), c.fader) << c.volume;
    EXPECT_EQ(std::get<float>(m["/master/volume/db"]), c.db) << c.volume;
  }
}

TEST(StateMap, TimesFlagsAndHold) {
  // One millisecond before the end shows the two roundings: the position goes down to 61 s and the
  // remaining time goes up to 1 s. The sum may therefore be off by a second from the duration, but
  // the remaining time does not read 0 while something is still to be played.
  PlayerView v;
  v.position_ms = 61999;
  v.duration_ms = 62000;
  v.playing = true;
  // The second argument is the direction of a held skip: -1 sets "/rewind" to 1, and 0 leaves both
  // directions at 0.
  auto m = state_map(v, -1);
  std::vector<std::string> order;
  // The map is walked in address order, and feedback messages leave in that same order, so the
  // expected lists in the tests below are sorted too.
  for (auto& [a, value] : m) order.push_back(a);
  EXPECT_EQ(order, (std::vector<std::string>{"/forward", "/master/mute", "/master/volume", "/master/volume/db", "/paused",
                                             "/playing", "/remaining", "/repeat", "/rewind", "/time", "/time/str"}));
  EXPECT_EQ(m["/time"], Value(61.0f));
  EXPECT_EQ(m["/time/str"], Value(std::string("00:01:01")));
  EXPECT_EQ(m["/remaining"], Value(1.0f));
  EXPECT_EQ(m["/rewind"], Value(1));
  EXPECT_EQ(m["/forward"], Value(0));
  EXPECT_EQ(m["/playing"], Value(1));
  EXPECT_EQ(time_text(360'000'000), "100:00:00");
  v.position_ms = -5;
  v.duration_ms = 0;
  m = state_map(v, 0);
  EXPECT_EQ(m["/time"], Value(0.0f));
  EXPECT_EQ(m["/remaining"], Value(1.0f));  // from the raw position: 5 ms left, rounded up
  // The difference is INT64_MAX + 1 ms, one more than a signed 64-bit integer holds. Computed
  // without overflow it is about 9.2e15 seconds; a wrapped result would be negative and fail the
  // check.
  v.position_ms = -1;
  v.duration_ms = INT64_MAX;  // no wrap-around
  EXPECT_GT(std::get<float>(state_map(v, 0)["/remaining"]), 1e15f);
}

TEST(MeterMap, ScalesAndSilence) {
  auto m = meter_state(MeterView{});
  EXPECT_EQ(m["/lufs"], Value(-160.0f));
  EXPECT_EQ(m["/lufs/integrated"], Value(-160.0f));
  EXPECT_EQ(m["/master/vu"], Value(0.0f));
  // The checks below show the order of the fields: integrated loudness, left peak, right peak,
  // current loudness. Peaks map from -60..0 dB to 0..1, so 0.1 is -20 dB and gives 40/60 = 0.667,
  // and "/master/vu" is the larger of the two sides.
  MeterView v{-23.04f, 1.0f, 0.1f, -69.9f};
  m = meter_state(v);
  EXPECT_EQ(m["/master/vu"], Value(1.0f));
  EXPECT_EQ(m["/master/vu/L"], Value(1.0f));
  EXPECT_EQ(m["/master/vu/R"], Value(static_cast<float>(round_to(40.0 / 60.0, 0.001))));
  EXPECT_EQ(m["/lufs"], Value(static_cast<float>(-69.9)));
  EXPECT_EQ(m["/lufs/integrated"], Value(-23.0f));
  v.peak_l = std::nanf("");
  // -70 is already silence and reads -160, whereas -69.9 above was passed on unchanged.
  v.lufs = -70.0f;
  m = meter_state(v);
  EXPECT_EQ(m["/master/vu"], m["/master/vu/R"]);  // a NaN peak gives way to the other
  EXPECT_EQ(m["/master/vu/L"], Value(0.0f));
  EXPECT_EQ(m["/lufs"], Value(-160.0f));
}

TEST(Packing, PlainSingleBundlesOfAtMost1200) {
  EXPECT_TRUE(pack({}).empty());
  // A lone message goes out as it is, without a bundle around it, so the datagram begins with the
  // "/" of its address.
  Message one = message("/playing", 1);
  auto single = pack(std::span(&one, 1));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0][0], '/');

  // "/abcdefghijk" (12 → 16 bytes) + ",i" (4) + int (4) = 24 encoded bytes.
  std::vector<Message> many(43, message("/abcdefghijk", 7));
  ASSERT_EQ(encoded_size(many[0]), 24u);
  auto datagrams = pack(many);
  ASSERT_EQ(datagrams.size(), 2u);
  // In a bundle each message costs 4 more bytes for its size, hence 28. The header of 16 and 42
  // messages make 1192; a 43rd would make 1220 and pass the limit of 1200. The leftover message
  // still gets a bundle, because the plain form is for a list that has one message in total.
  EXPECT_EQ(datagrams[0].size(), 16u + 42u * 28u);
  EXPECT_EQ(datagrams[1].size(), 16u + 28u);
  for (const auto& d : datagrams) {
    EXPECT_EQ(std::string(d.begin(), d.begin() + 7), "#bundle");
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 8, d.begin() + 16), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  }
  auto back = decode_packet(datagrams[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 42u);
  EXPECT_EQ((*back)[0], many[0]);

  // A message larger than a bundle's room goes alone.
  std::vector<Message> big{message("/a", std::string(1300, 'x')), message("/b", 1)};
  // The first message takes 4 + 4 + 1304 = 1312 bytes, so no bundle within the limit can hold it.
  // It is still sent, not dropped, and the small one after it gets a datagram of its own.
  auto split = pack(big);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_GT(split[0].size(), 1200u);
}

// Each entry must make decode_packet fail as a whole; returning the messages read before the fault
// would let half a bundle run. The failure output gives the index in `bad`, so it follows the
// order in which the entries are added here.
TEST(Decoding, MalformedDatagramsAreRefusedWhole) {
  std::vector<std::vector<std::uint8_t>> bad;
  {
    std::vector<std::uint8_t> d;  // truncated int argument
    put_str(d, "/time");
    put_str(d, ",i");
    d.push_back(0);
    d.push_back(0);
    bad.push_back(d);
  }
  {
    std::vector<std::uint8_t> d;  // a string that never ends
    put_str(d, "/load");
    put_str(d, ",s");
    // Eight letters keep the datagram at a multiple of four (20 bytes), so a check of the length
    // alone would not catch the missing terminator.
    for (char c : std::string("abcdefgh")) d.push_back(static_cast<std::uint8_t>(c));
    bad.push_back(d);
  }
  {
    std::vector<std::uint8_t> d;  // a bundle element larger than the datagram
    put_str(d, "#bundle");
    put_u32(d, 0);
    put_u32(d, 1);
    // Just 8 bytes follow this size of 400, so trusting it would read far beyond the datagram.
    put_u32(d, 400);
    put_str(d, "/play");
    bad.push_back(d);
  }
  {
    std::vector<std::uint8_t> d;  // a valid message followed by a broken one: nothing runs
    put_str(d, "#bundle");
    put_u32(d, 0);
    put_u32(d, 1);
    std::vector<std::uint8_t> ok;
    put_str(ok, "/play");
    put_str(ok, ",");
    put_u32(d, static_cast<std::uint32_t>(ok.size()));
    d.insert(d.end(), ok.begin(), ok.end());
    // Besides naming a broken message, 3 is no multiple of four, which OSC requires of an
    // element's size.
    put_u32(d, 3);
    d.insert(d.end(), {'/', 'x', 0});
    bad.push_back(d);
  }
  {
    // An element size of -4, at the top and inside a bundle: a reader that adds it to its
    // cursor as a 32-bit sum never moves on.
    std::vector<std::uint8_t> d;
    put_str(d, "#bundle");
    put_u32(d, 0);
    put_u32(d, 1);
    // Read as unsigned this is 4294967292. From a cursor at 16, adding the 4 bytes of the size
    // field and this value gives 16 again in 32 bits.
    put_u32(d, 0xFFFFFFFCu);
    put_u32(d, 0);
    bad.push_back(d);
    // The outer bundle carries a correct size, so the decoder gets as far as the inner one and has
    // to apply the same check there.
    bad.push_back(in_bundle(d));
  }
  // A datagram that made oscpack read past its end: an address without "/", then bundles.
  bad.push_back(std::vector<std::uint8_t>{
        0x00, 0x0a, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x3b, 0x01,
        0x09, 0x00, 0x2f, 0x69, 0x6e, 0x66, 0x6f, 0x2f, 0x6c, 0x6f, 0x00, 0x2c, 0x69, 0x69,
        0x63, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x62, 0x62, 0x62, 0x62, 0x62, 0x46,
        0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x46, 0x4e, 0x4e,
        0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x00, 0x00, 0x00, 0x00, 0x2f, 0x74, 0x6d, 0x00,
        0x0a, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x23, 0x62, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x30, 0x23, 0x77, 0x75, 0x6e, 0x64, 0x6c,
        0x65, 0x00, 0x00, 0x00, 0x53, 0x74, 0x39, 0x39, 0x00, 0x63, 0x65, 0x00, 0x05, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x62, 0x75,
        0x6e, 0x64, 0x6c, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x30, 0x23, 0x77, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1c, 0x2f, 0x6d, 0x61, 0x73, 0x74,
        0x65, 0x72, 0x2f, 0x76, 0x6f, 0x6c, 0x75, 0x6d, 0x65, 0x00, 0x00, 0x2c, 0x64, 0x00,
        0x00, 0x3f, 0xe0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1c, 0x2f, 0x6d, 0x61, 0x73, 0x74, 0x65, 0x72,
        0x2f, 0x76, 0x6f, 0x6c, 0x75, 0x6d, 0x65, 0x00, 0x00, 0x2c, 0x64, 0x00, 0x00, 0x3f,
        0xe0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  // Padding that is not zero: oscpack would take the type tags to end four bytes later
  // than they do and read the arguments past the datagram's end.
  bad.push_back(std::vector<std::uint8_t>{
        0x2f, 0x73, 0x74, 0x6f, 0x70, 0x00, 0x01, 0x00, 0x2c, 0x53, 0x53, 0x53, 0x53, 0x68,
        0x62, 0x62, 0x00, 0x0c, 0x00, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x62, 0x62, 0x62,
        0x62, 0x62, 0x66, 0x62, 0x87, 0xb1, 0x17, 0x00, 0x60, 0x51, 0x00, 0x00, 0x62, 0x62,
        0x62, 0x62, 0x62, 0x62, 0x68, 0x68, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0xd5, 0x93, 0x6f, 0x61, 0x64, 0x00, 0x00, 0x00, 0x2c});
  {
    std::vector<std::uint8_t> d;  // an address padded with something else than zeros
    for (char c : std::string("/play")) d.push_back(static_cast<std::uint8_t>(c));
    // The address ends at the first zero, at offset 5; offsets 6 and 7 fill it up to 8 bytes and
    // must be zero as well, but hold letters.
    d.insert(d.end(), {0, 'x', 'y', 0, 0, 0, 0});
    bad.push_back(d);
  }
  // The shortest cases: nothing at all, and an address cut off before its terminating zero.
  bad.push_back({});
  bad.push_back({'/', 'p', 'l'});
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(decode_packet(bad[i])) << i;

  // No type tags at all, and an array: decoded, and the address table ignores the array.
  std::vector<std::uint8_t> untagged;
  put_str(untagged, "/play");
  auto plain = decode_packet(untagged);
  // The test accepts a refusal here too; only when the message is decoded must it work like a
  // "/play" without arguments.
  if (plain) {
    EXPECT_EQ(kind_of((*plain)[0]), Command::Kind::act);
  }
  std::vector<std::uint8_t> array;
  put_str(array, "/master/mute");
  // The brackets carry no data of their own, so the single integer is the whole payload. The mute
  // command must not pick that 1 out of the array and act on it.
  put_str(array, ",[i]");
  put_u32(array, 1);
  auto arr = decode_packet(array);
  ASSERT_TRUE(arr);
  EXPECT_EQ(kind_of((*arr)[0]), Command::Kind::ignore);
}

TEST(Decoding, DeeplyNestedBundlesNeedNoNativeStack) {
  // 3000 bundles, each the only element of the one around it, a message at the core.
  std::vector<std::uint8_t> d;
  put_str(d, "/stop");
  put_str(d, ",");
  // Each round adds 20 bytes to the 12 of the core message: 12 + 3000 · 20 = 60012, still small
  // enough for a UDP datagram. A decoder that called itself for each level would need 3000 stack
  // frames for it.
  for (int i = 0; i < 3000; ++i) d = in_bundle(d);
  ASSERT_LT(d.size(), 65536u);
  auto decoded = decode_packet(d);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].address, "/stop");
}

TEST(Settings, TargetsAndDefaults) {
  for (const char* ok : {"10.0.0.5:9000", "10.0.0.5:+9000", "10.0.0.5:09000", "[::1]:9000", "studio-pc:9000", " 10.0.0.5:1 "})
    EXPECT_TRUE(check_target(ok)) << ok;
  for (const char* t : {"10.0.0.5", "::1:9000", ":9000", "studio pc:9000", "[::1]9000", ""})
    EXPECT_EQ(check_target(t).error(), "not host:port: " + std::string(t)) << t;
  for (const char* t : {"10.0.0.5:0", "10.0.0.5:65536", "10.0.0.5:90x", "10.0.0.5:", "10.0.0.5:+"})
    EXPECT_EQ(check_target(t).error(), "not a port (1\u201365535): " + std::string(t)) << t;

  using nlohmann::json;
  // A missing key takes its default, but a key with a wrong type or a value out of range fails the
  // decoding instead of silently becoming the default.
  EXPECT_EQ(decode_settings(json::object()).value(), (OscSettings{false, 9266, {}}));
  EXPECT_EQ(decode_settings(json{{"enabled", true}}).value(), (OscSettings{true, 9266, {}}));
  EXPECT_FALSE(decode_settings(json{{"port", 70000}}));
  EXPECT_FALSE(decode_settings(json{{"port", -1}}));
  EXPECT_FALSE(decode_settings(json{{"enabled", 1}}));
  EXPECT_FALSE(decode_settings(json{{"targets", {1}}}));

  EXPECT_EQ(check_settings({true, 0, {"bad"}}).error(), remote_access::SettingError::port());
  EXPECT_EQ(check_settings({true, 9000, {" 10.0.0.5:9000 ", "", "studio-pc:8000"}}).value().targets,
            (std::vector<std::string>{"10.0.0.5:9000", "studio-pc:8000"}));
  EXPECT_EQ(check_settings({true, 9000, {"10.0.0.6:9000", " 10.0.0.5 "}}).error(),
            remote_access::SettingError::target("10.0.0.5"));
}

TEST(Settings, StoredUnderOscAndReadBack) {
  test_support::TempDir home;
  // HOME points at the temporary directory so that the test neither reads nor changes the user's
  // own settings. `home` is declared first and so outlives `env`. With nothing stored yet, loading
  // gives the defaults.
  test_support::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(load_settings(), OscSettings{});
  ASSERT_TRUE(save_settings({true, 9300, {"10.0.0.5:9000"}}));
  EXPECT_EQ(load_settings(), (OscSettings{true, 9300, {"10.0.0.5:9000"}}));
}

// ── the shared record over loopback, ticks on an injected clock ──

class InnerTest : public ::testing::Test {
 protected:
  // Builds an Inner on a real loopback socket with a port picked by the kernel, but with no
  // receiving loop: tests pass messages to execute() directly and call tick() themselves, so
  // nothing depends on real time except the waiting of the peers.
  void SetUp() override {
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The first function gives the serial at once, so "/info" can be answered directly; the
    // second, for working it out slowly, stays empty. InfoWaitsOnOneWorkerUntilTheSerialIsKnown
    // replaces both.
    SerialSource serial{[] { return std::optional<std::string>("KWEN0123456789abcdef01234567"); }, {}};
    inner = std::make_shared<Inner>(std::move(fd), control, access, std::vector<std::string>{}, serial,
                                    [this] { return now; });
    // Marks the present state as already sent. Without it the first tick would compare against an
    // empty map and report every value as changed.
    inner->sent_state = inner->state();
  }
  // Builds the sender address that execute() is told about, which is also where answers go. `ip`
  // must match the address the peer is bound to, or the peer receives nothing. SocketAddr::v4 is
  // given the address in host byte order, hence ntohl.
  SocketAddr from(const Peer& p, const char* ip = "127.0.0.1") {
    in_addr a{};
    ::inet_pton(AF_INET, ip, &a);
    return SocketAddr::v4(ntohl(a.s_addr), p.port());
  }
  void run(const Peer& p, Message m) { inner->execute(m, from(p)); }
  // Moves the clock first and then ticks, so tick(0ms) runs the work due at the present moment.
  // Tests that write `now += ...` instead let time pass without any tick in between.
  void tick(std::chrono::milliseconds later) {
    now += later;
    inner->tick(now);
  }
  static std::vector<std::string> addresses(const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.address);
    return out;
  }

  // `inner` is declared last and so released first, while the control it calls and the clock its
  // callback reads through `this` still exist.
  FakeControl control;
  remote_access::RemoteAccess access{remote_access::AllowList{}};
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::shared_ptr<Inner> inner;
};

TEST_F(InnerTest, CommandsReachThePlayerControl) {
  Peer p;
  run(p, msg("/time", {12.3456}));
  run(p, msg("/time", {-0.0004}));
  run(p, msg("/master/volume", {0.5}));
  run(p, msg("/master/volume/db", {-6}));
  run(p, msg("/master/mute/toggle"));
  run(p, msg("/repeat", {0.5}));
  run(p, msg("/master/mute", {-0.0}));
  run(p, msg("/action/fullscreen"));
  run(p, msg("/action/frame"));
  run(p, msg("/action/meter-reset"));
  run(p, msg("/load", {std::string(" /a.wav "), 0}));
  run(p, msg("/pause", {0}));
  // Seconds are rounded to milliseconds: 12.3456 gives 12346 and -0.0004 gives 0. The toggle reads
  // muted = false from the fake and sends 1; -0.0 counts as zero and unmutes. The path reaches the
  // control with its blanks, which explains the double spaces, and "/pause 0" leaves no call.
  EXPECT_EQ(control.take(), (std::vector<std::string>{"seek 12346", "seek 0", "volume 44", "volume 50", "mute 1",
                                                       "loop 1", "mute 0", "fullscreen 1", "frame", "reset",
                                                       "load  /a.wav  cue"}));
  // The fake refuses the path "bad". OSC has no reply for a failed command here, so the reason is
  // written to the log and the sender gets nothing.
  test_support::ScopedCapture capture;
  run(p, msg("/load", {std::string("bad")}));
  EXPECT_TRUE(capture.sink().contains("osc: /load bad: not an absolute path: bad"));
  EXPECT_TRUE(p.messages(50ms).empty());  // none of these answers
}

TEST_F(InnerTest, QueriesVolumeAnswersInfoAndRefresh) {
  Peer p;
  control.state.volume = 44;
  run(p, msg("/master/volume"));
  run(p, msg("/master/volume/db"));
  run(p, msg("/lufs"));
  run(p, msg("/master/vu"));
  auto answers = p.messages();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], message("/master/volume", 0.497f));
  EXPECT_EQ(answers[1], message("/master/volume/db", -7.1f));
  EXPECT_EQ(answers[2], message("/lufs", -160.0f));
  EXPECT_EQ(answers[3], message("/master/vu", 0.0f));

  // A fader at 1.0 lies beyond the 0.75 of full volume. The volume becomes 100 and the sender is
  // told 0.75, so it learns where the value really stopped.
  run(p, msg("/master/volume", {1.0}));  // above the limit: answered at once
  run(p, msg("/master/volume/db", {3}));
  run(p, msg("/master/volume/db", {0.005}));  // not above 0.01 dB: no answer
  answers = p.messages();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], message("/master/volume", 0.75f));
  EXPECT_EQ(answers[1], message("/master/volume/db", 0.0f));

  run(p, msg("/info", {1}));
  answers = p.messages();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (Message{"/info", {std::string("Sorvanta Player"), std::string("35.1009"),
                                           std::string("KWEN0123456789abcdef01234567")}}));

  run(p, msg("/refresh"));
  // A single receive() is used on purpose: messages() would join several datagrams and hide a
  // state that had been split.
  auto d = p.receive();
  ASSERT_TRUE(d);  // the whole state is one bundle
  auto state = decode_packet(*d);
  ASSERT_TRUE(state);
  EXPECT_EQ(addresses(*state), (std::vector<std::string>{"/forward", "/master/mute", "/master/volume", "/master/volume/db",
                                                         "/paused", "/playing", "/remaining", "/repeat", "/rewind",
                                                         "/time", "/time/str"}));
}

TEST_F(InnerTest, InfoWaitsOnOneWorkerUntilTheSerialIsKnown) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int computed = 0;
  // The first function says the serial is not known yet, and the second blocks until `release` is
  // set. Both use locals of this test by reference, so the worker must be done with them before
  // the test returns.
  inner->serial = {[] { return std::optional<std::string>(); },
                   [&] {
                     std::unique_lock lock(m);
                     cv.wait(lock, [&] { return release; });
                     ++computed;
                     return std::string("KWENslow");
                   }};
  Peer p;
  // `release` is set by this same thread after the loop, so an execute() that worked out the
  // serial itself would hang here for good.
  for (int i = 0; i < 40; ++i) run(p, msg("/info"));  // returns at once each time
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  auto answers = p.messages(500ms);
  // All waiting requests share one result: `computed` is 1 although several answers were sent,
  // each with the serial as its third argument.
  EXPECT_EQ(answers.size(), kInfoQueue);  // the rest were dropped, not given threads
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(std::get<std::string>(answers.at(0).args.at(2)), "KWENslow");
}

TEST_F(InnerTest, SubscriptionsTableAndFeedback) {
  Peer a, b;
  // The optional argument replaces the port alone; the address is still the one the message came
  // from. A controller can thus send from one port and listen on another.
  run(a, msg("/subscribe", {std::int32_t{b.port()}}));  // a subscribes b's port on its own address
  EXPECT_EQ(b.messages().size(), 11u);      // the full state at once
  EXPECT_TRUE(a.messages(50ms).empty());
  tick(50ms);
  EXPECT_TRUE(b.messages(50ms).empty());  // nothing changed

  control.state.playing = true;
  tick(50ms);
  EXPECT_EQ(b.messages(), (std::vector<Message>{message("/playing", 1)}));

  // The renewal comes about 5 s after the first subscription and restarts its life. The change
  // made 6 s later is still delivered, and the one 11 s after the renewal is not. A renewal sends
  // no state, so a client can repeat it without a flood of values.
  now += 5s;
  run(a, msg("/subscribe", {std::int32_t{b.port()}}));  // renewed: nothing sent
  EXPECT_TRUE(b.messages(50ms).empty());
  now += 6s;  // 11 s after the first, 6 s after the renewal: still subscribed
  control.state.paused = true;
  tick(0ms);
  EXPECT_EQ(addresses(b.messages()), std::vector<std::string>{"/paused"});
  now += 5s;  // lapsed
  // Changes a value again so that a subscription still alive would have something to send; without
  // a change the silence would prove nothing.
  control.state.paused = false;
  tick(0ms);
  EXPECT_TRUE(b.messages(50ms).empty());

  // Meter subscription shares the place, sends no state; the five values once, then only changes.
  run(a, msg("/subscribe/meters"));
  EXPECT_TRUE(a.messages(50ms).empty());
  tick(50ms);
  EXPECT_EQ(addresses(a.messages()),
            (std::vector<std::string>{"/lufs", "/lufs/integrated", "/master/vu", "/master/vu/L", "/master/vu/R"}));
  tick(50ms);
  EXPECT_TRUE(a.messages(50ms).empty());
  // take_meters() clears the peaks after each reading, so this one shows up in a single tick. It
  // raises the left side and the maximum, while the right side stays 0 and is not sent.
  control.meters.peak_l = 1.0f;
  tick(50ms);
  EXPECT_EQ(addresses(a.messages()), (std::vector<std::string>{"/master/vu", "/master/vu/L"}));
  run(a, msg("/unsubscribe"));
  control.meters.peak_l = 1.0f;
  tick(50ms);
  EXPECT_TRUE(a.messages(50ms).empty());
}

TEST_F(InnerTest, EightPlacesThenRefused) {
  // Peer cannot be copied or moved, hence the pointers. All nine stay open together, so each has
  // its own port and counts as a subscriber of its own.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 9; ++i) peers.push_back(std::make_unique<Peer>());
  test_support::ScopedCapture capture;
  for (auto& p : peers) run(*p, msg("/subscribe"));
  EXPECT_EQ(inner->subscriptions.entries().size(), 8u);
  EXPECT_TRUE(peers[8]->messages(50ms).empty());
  EXPECT_TRUE(capture.sink().contains("all 8 places are taken"));
  // Giving up one place is enough for the refused peer to get in, and it then receives the full
  // state like any new subscriber.
  run(*peers[0], msg("/unsubscribe"));
  run(*peers[8], msg("/subscribe"));
  EXPECT_EQ(peers[8]->messages().size(), 11u);
}

TEST_F(InnerTest, EchoHoldKeepsAControllersOwnFaderQuiet) {
  // Two loopback addresses stand for two controllers, since the test must show that the one that
  // moved the fader is treated differently from the one that only listens.
  Peer a("127.0.0.1"), b("127.0.0.2");
  inner->execute(msg("/subscribe"), from(a, "127.0.0.1"));
  inner->execute(msg("/subscribe"), from(b, "127.0.0.2"));
  // Drains the full state each subscription sent, so that later checks see changes only.
  a.messages(100ms);
  b.messages(100ms);
  inner->execute(msg("/master/volume", {0.5}), from(a, "127.0.0.1"));
  tick(50ms);
  EXPECT_EQ(addresses(b.messages()), (std::vector<std::string>{"/master/volume", "/master/volume/db"}));
  EXPECT_TRUE(a.messages(50ms).empty());
  // The second fader message comes 650 ms after the first and starts the hold of one second again.
  // Counted from the first message, the silence checked at 950 ms would already be over.
  now += 600ms;
  inner->execute(msg("/master/volume", {0.25}), from(a, "127.0.0.1"));
  tick(0ms);
  EXPECT_EQ(b.messages().size(), 2u);
  EXPECT_TRUE(a.messages(50ms).empty());
  tick(950ms);  // 950 ms after the last fader message: still held
  EXPECT_TRUE(a.messages(50ms).empty());
  tick(50ms);  // 1 s after: the settled values once
  // The settled value differs from what the controller sent: 0.25 becomes 11 percent, which reads
  // back as 0.75 · √0.11 = 0.249. That is why it has to be told once the hold ends.
  auto settled = inner->state();
  EXPECT_EQ(a.messages(), (std::vector<Message>{message("/master/volume", settled["/master/volume"]),
                                                message("/master/volume/db", settled["/master/volume/db"])}));
  tick(50ms);
  EXPECT_TRUE(a.messages(50ms).empty());

  // A seek holds "/time" alone; the other values reach the sender at once.
  control.state.position_ms = 5000;
  control.state.duration_ms = 9000;
  // The fake notes the seek without moving its position, so the test sets the position by hand.
  // From 5 s of 9 s follow 4 s remaining; a gets this and the text form, while "/time" goes to b
  // alone.
  inner->execute(msg("/time", {5}), from(a, "127.0.0.1"));
  tick(50ms);
  EXPECT_EQ(addresses(a.messages()), (std::vector<std::string>{"/remaining", "/time/str"}));
  EXPECT_EQ(addresses(b.messages()), (std::vector<std::string>{"/remaining", "/time", "/time/str"}));
}

TEST_F(InnerTest, RewindHoldStepsAndEnds) {
  Peer p;
  // The first step of 10 s happens at once, and the following ones every 400 ms: nothing at 350
  // ms, a step at 400 and another at 800.
  run(p, msg("/rewind", {1}));
  EXPECT_EQ(control.take(), std::vector<std::string>{"skip -10000"});
  EXPECT_EQ(inner->state()["/rewind"], Value(1));
  run(p, msg("/forward", {0}));  // the other direction's 0 changes nothing
  tick(350ms);
  EXPECT_TRUE(control.take().empty());
  tick(50ms);
  EXPECT_EQ(control.take(), std::vector<std::string>{"skip -10000"});
  tick(400ms);
  EXPECT_EQ(control.take(), std::vector<std::string>{"skip -10000"});
  // Jumps ahead without ticks, so no steps pile up. Subscribing only now matters, because an
  // earlier subscription would have lapsed during the 59 s.
  now += 59s;
  run(p, msg("/subscribe"));
  p.messages(100ms);
  tick(1s);  // 60 s after the start the hold ends by itself
  EXPECT_TRUE(control.take().empty());
  EXPECT_EQ(p.messages(), (std::vector<Message>{message("/rewind", 0)}));
  run(p, msg("/forward", {1}));
  // "/stop" also ends the hold, so "/forward" reads 0 again without a release from the controller.
  run(p, msg("/stop"));
  EXPECT_EQ(control.take(), (std::vector<std::string>{"skip 10000", "stop"}));
  EXPECT_EQ(inner->state()["/forward"], Value(0));
}

TEST_F(InnerTest, TargetsGetStateButNoMetersAndAreNotDoubled) {
  Peer t;
  // The list holds the same target twice, one entry that cannot be split into host and port, and
  // one IPv6 address although the socket is IPv4. The peer is also a subscriber, so the same
  // address could be served in three ways.
  inner->targets = {"127.0.0.1:" + std::to_string(t.port()), "127.0.0.1:" + std::to_string(t.port()), "bad target", "[::1]:9"};
  test_support::ScopedCapture capture;
  run(t, msg("/subscribe"));
  run(t, msg("/subscribe/meters"));
  EXPECT_EQ(t.messages().size(), 11u);
  tick(50ms);  // first tick: targets resolved, each new one gets the full state once
  auto first = t.messages();
  // "/time/str" is part of each full state, so counting it counts the copies that arrived.
  EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const Message& m) { return m.address == "/time/str"; }), 1);
  EXPECT_TRUE(capture.sink().contains("osc: feedback target not host:port: bad target"));
  control.state.muted = true;
  tick(50ms);
  EXPECT_EQ(t.messages(), (std::vector<Message>{message("/master/mute", 1)}));  // once, though listed twice
}

TEST_F(InnerTest, AllowListChangeEndsSubscriptionsOfThoseNoLongerAllowed) {
  // Only 127.0.0.2 counts as this computer here; 127.0.0.3 is allowed by a rule.
  remote_access::RemoteAccess narrow(remote_access::AllowList{}, [](const remote_access::IpAddr& ip) {
    return remote_access::canonical(ip) == "127.0.0.2";
  });
  ASSERT_TRUE(narrow.permits(remote_access::IpAddr::parse("127.0.0.2").value()));
  remote_access::AllowList with_rule;
  with_rule.rules.push_back(remote_access::SenderRule::parse("127.0.0.3").value());
  narrow.replace(with_rule);
  // Inner has to follow `narrow` after this assignment, since the test changes the list later
  // through `narrow` alone. Taking over the generation as well marks the present list as known, so
  // only the next replace() counts as a change.
  inner->access = narrow;
  inner->generation = narrow.generation();
  Peer keep("127.0.0.2"), gone("127.0.0.3");
  inner->execute(msg("/subscribe"), from(keep, "127.0.0.2"));
  inner->execute(msg("/subscribe"), from(gone, "127.0.0.3"));
  keep.messages(100ms);
  gone.messages(100ms);
  test_support::ScopedCapture capture;
  // Drops the rule that admitted 127.0.0.3. The next tick notices the new generation and ends that
  // subscription before sending, so the change of `playing` reaches only the peer that is still
  // allowed.
  narrow.replace(remote_access::AllowList{});
  control.state.playing = true;
  tick(50ms);
  EXPECT_EQ(keep.messages().size(), 1u);
  EXPECT_TRUE(gone.messages(50ms).empty());
  EXPECT_TRUE(capture.sink().contains("osc: 127.0.0.3 is no longer an allowed sender \u2014 its subscription ended"));
  EXPECT_EQ(inner->subscriptions.entries().size(), 1u);
}

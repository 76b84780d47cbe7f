// The online cover lookup against a local HTTPS stand-in for the iTunes Search service,
// MusicBrainz and the Cover Art Archive (one server, three base paths, its own CA).

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "media/artwork/image.hpp"
#include "media/artwork/online.hpp"
#include "support/cover_services.hpp"
#include "support/support.hpp"
#include "support/tag_fixtures.hpp"

using artwork::Found;
using artwork::Source;
using artwork::online::Clock;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Time that moves only when someone sleeps (or the test advances it).
class FakeClock final : public Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::nanoseconds d) const override {
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      slept_ += d;
    }
    std::this_thread::yield();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  std::chrono::nanoseconds slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  mutable std::mutex mutex_;
  mutable time_point now_ = std::chrono::steady_clock::now();
  mutable std::chrono::nanoseconds slept_{0};
};

tags::Tags album_tags(std::string artist, std::string album, std::optional<std::string> title = std::nullopt) {
  tags::Tags t;
  t.artist = std::move(artist);
  t.album = std::move(album);
  t.title = std::move(title);
  return t;
}

tags::Tags song_tags(std::string artist, std::string title) {
  tags::Tags t;
  t.artist = std::move(artist);
  t.title = std::move(title);
  return t;
}

json reply(int status, std::string body = "") { return {{"status", status}, {"body", std::move(body)}}; }
json file_reply(const std::filesystem::path& p) { return {{"status", 200}, {"body_file", p.string()}}; }

json itunes_results(std::vector<json> results) { return json{{"resultCount", results.size()}, {"results", results}}.dump(); }

class OnlineLookup : public ::testing::Test {
 protected:
  test_support::CoverServices services;
  test_support::HttpsStandin& server = services.server;
  artwork::online::Endpoints& endpoints = services.endpoints;
  artwork::online::MbPacer& pacer = services.pacer;
  artwork::online::Memory& memory = services.memory;
  test_support::TempDir pictures;
  test_support::ScopedCapture capture;
  FakeClock clock;

  OnlineLookup() { endpoints.clock = &clock; }

  std::filesystem::path picture(int w, int h, std::string_view format = "jpg") {
    static int n = 0;
    const auto p = pictures.path() / ("p" + std::to_string(++n) + "." + std::string(format));
    test_support::write_file(p, test_support::make_picture(pictures.path(), format, w, h));
    return p;
  }

  std::optional<Found> find(const tags::Tags& t, const artwork::online::Cancelled& cancelled = {}) {
    return artwork::online::find_with(t, cancelled, endpoints, pacer, memory);
  }

  std::string itunes_art(std::string_view name) { return server.base() + "/img/" + std::string(name); }
};

TEST_F(OnlineLookup, AppleAlbumFoundThenCached) {
  const auto cover = picture(64, 48);
  server.routes({
      {"/itunes/search?term=The%20Lanterns%20Night%20Songs&entity=album&limit=10&media=music",
       {reply(200, itunes_results({{{"artistName", "The Lanterns"},
                                    {"collectionName", "Night Songs (Deluxe Edition)"},
                                    {"artworkUrl100", itunes_art("abc/100x100bb.jpg")}}}))}},
      {"/img/abc/4096x4096bb.jpg", {file_reply(cover)}},
  });
  auto found = find(album_tags("The Lanterns", "Night Songs", "First"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, Source::apple);
  EXPECT_EQ(found->kind, artwork::image::Kind::jpeg);
  EXPECT_EQ(found->width, 64u);
  EXPECT_EQ(found->height, 48u);
  EXPECT_EQ(found->bytes, test_support::read_file(cover));
  EXPECT_TRUE(capture.sink().contains("artwork lookup: Apple has the album Night Songs / The Lanterns"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);  // one search, one picture
  EXPECT_EQ(requests[1].target, "/img/abc/4096x4096bb.jpg");
  for (const auto& r : requests) {
    EXPECT_EQ(r.user_agent, "Sorvanta-Player/35.10.9 ( https://maker.example )");
    EXPECT_EQ(r.accept, "*/*");
  }

  // Asked again, and for another track of the same album: answered from memory.
  EXPECT_EQ(find(album_tags("The Lanterns", "Night Songs", "First")), found);
  EXPECT_EQ(find(album_tags("The Lanterns", "Night Songs", "Second")), found);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(OnlineLookup, ArtistMatchScoresAndNameChecks) {
  // A partial artist match first, the exact one later: the exact one wins. A result for
  // another song is skipped; so is one without a picture address.
  const auto partial = picture(10, 10);
  const auto exact = picture(20, 20);
  server.routes({
      {"/itunes/search*",
       {reply(200, itunes_results({
                       {{"artistName", "Lanterns"}, {"trackName", "Glow"}, {"artworkUrl100", itunes_art("a/1x1bb.jpg")}},
                       {{"artistName", "The Lanterns"}, {"trackName", "Other"}, {"artworkUrl100", itunes_art("x/1x1bb.jpg")}},
                       {{"artistName", "The Lanterns"}, {"trackName", "Glow"}},
                       {{"artistName", "The Lanterns feat. Guest"}, {"trackName", "Glow (Live)"},
                        {"artworkUrl100", itunes_art("b/1x1bb.jpg")}},
                   }))}},
      {"/img/a/4096x4096bb.jpg", {file_reply(partial)}},
      {"/img/b/4096x4096bb.jpg", {file_reply(exact)}},
  });
  auto found = find(song_tags("The Lanterns", "Glow"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->width, 20u);
  EXPECT_TRUE(capture.sink().contains("artwork lookup: Apple has the song Glow / The Lanterns"));
}

TEST_F(OnlineLookup, AppleSizesAndUnsizedAddresses) {
  // 4096 and 1200 missing: 600 answers. An address without the size pattern is fetched as is.
  const auto cover = picture(30, 30, "png");
  server.routes({
      {"/itunes/search?term=Band%20Hit*",
       {reply(200, itunes_results({{{"artistName", "Band"}, {"trackName", "Hit"}, {"artworkUrl100", itunes_art("s/100x100bb.JPG")}}}))}},
      {"/itunes/search?term=Band%20Miss*",
       {reply(200, itunes_results({{{"artistName", "Band"}, {"trackName", "Miss"}, {"artworkUrl100", itunes_art("u/source.png")}}}))}},
      {"/img/s/600x600bb.jpg", {file_reply(cover)}},
      {"/img/u/source.png", {file_reply(cover)}},
  });
  auto sized = find(song_tags("Band", "Hit"));
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->kind, artwork::image::Kind::png);
  EXPECT_EQ(server.requests("/img/s/").size(), 3u);

  auto unsized = find(song_tags("Band", "Miss"));
  ASSERT_TRUE(unsized);
  auto plain = server.requests("/img/u/");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].target, "/img/u/source.png");
}

TEST_F(OnlineLookup, MusicBrainzScoreBoundaryAndProbe) {
  const auto cover = picture(40, 40);
  const json releases = {
      {"releases",
       {{{"id", "rel-84"}, {"score", 84}, {"title", "Night Songs"}},
        {{"id", "rel-85.0"}, {"score", 85.0}, {"title", "Night Songs"}},
        {{"id", "rel-other"}, {"score", 100}, {"title", "Day Songs"}},
        {{"id", "rel 85/x"}, {"score", 85}, {"title", "Night Songs [Remastered]"}}}}};
  server.routes({
      {"/itunes/*", {reply(200, itunes_results({}))}},
      {"/mb/ws/2/release", {reply(200, releases.dump())}},
      {"/caa/release/rel%2085%2Fx/front", {file_reply(cover)}},
  });
  auto found = find(album_tags("The Lanterns", "Night Songs"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, Source::musicbrainz);
  auto caa = server.requests("/caa/");
  ASSERT_EQ(caa.size(), 1u);  // only the release of score 85, its id escaped in the path
  EXPECT_EQ(caa[0].target, "/caa/release/rel%2085%2Fx/front");
  auto mb = server.requests("/mb/");
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(mb[0].target,
            "/mb/ws/2/release?query=release%3A%22Night%20Songs%22%20AND%20artist%3A%22The%20Lanterns%22&fmt=json&limit=10");
  EXPECT_TRUE(capture.sink().contains(
      "artwork lookup: the Cover Art Archive has The Lanterns / Some(\"Night Songs\")"));
}

TEST_F(OnlineLookup, CoverArtArchiveFallbacks) {
  // "front" too big: "front-1200" next. "front" 404: the next id, no "front-1200".
  const auto small = picture(50, 50);
  server.routes({
      {"/itunes/*", {reply(200, itunes_results({}))}},
      {"/mb/ws/2/recording",
       {reply(200, json{{"recordings",
                         {{{"score", 90},
                           {"title", "Glow"},
                           {"releases", {{{"id", "missing"}}, {{"id", "huge"}, {"title", "Other"}}}}}}}}
                       .dump())}},
      {"/caa/release/missing/front", {reply(404)}},
      {"/caa/release/huge/front", {{{"status", 200}, {"body_size", 15 * 1024 * 1024}}}},
      {"/caa/release/huge/front-1200", {file_reply(small)}},
  });
  auto found = find(song_tags("Band", "Glow"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->width, 50u);
  EXPECT_TRUE(server.requests("/caa/release/missing/front-1200").empty());
  EXPECT_EQ(server.requests("/caa/release/huge/front-1200").size(), 1u);
  EXPECT_TRUE(capture.sink().contains("/caa/release/huge/front is bigger than 12582912 bytes"));
  EXPECT_TRUE(capture.sink().contains("artwork lookup: the Cover Art Archive has Band / Some(\"Glow\")"));
}

TEST_F(OnlineLookup, RecordingReleasesOnTheAlbumComeFirstAndBigPicturesStopTheProbe) {
  const auto big = picture(1000, 1000);
  server.routes({
      {"/itunes/*", {reply(200, itunes_results({}))}},
      {"/mb/ws/2/release", {reply(200, R"({"releases": []})")}},
      {"/mb/ws/2/recording",
       {reply(200, json{{"recordings",
                         {{{"score", 100},
                           {"title", "Glow"},
                           {"releases",
                            {{{"id", "single"}, {"title", "Glow"}},
                             {{"id", "album"}, {"title", "Night Songs"}},
                             {{"id", "later"}, {"title", "Hits"}}}}}}}}
                       .dump())}},
      {"/caa/release/album/front", {file_reply(big)}},
      {"/caa/*", {reply(404)}},
  });
  auto found = find(album_tags("Band", "Night Songs", "Glow"));
  ASSERT_TRUE(found);
  auto caa = server.requests("/caa/");
  ASSERT_EQ(caa.size(), 1u);  // the album's release first, and 1000 px ends the probe
  EXPECT_EQ(caa[0].target, "/caa/release/album/front");
}

TEST_F(OnlineLookup, RetryOnceAfter503) {
  server.routes({
      {"/itunes/*", {reply(503), reply(503), reply(200, itunes_results({}))}},
      {"/mb/*", {reply(200, "{}")}},
  });
  EXPECT_FALSE(find(song_tags("Band", "Glow")));
  auto itunes = server.requests("/itunes/");
  ASSERT_EQ(itunes.size(), 2u);  // the song search and its one retry
  int retry_lines = 0;
  for (const auto& l : capture.sink().lines())
    if (l.text.find("answered 503 \u2014 asking again in 2 s") != std::string::npos) ++retry_lines;
  EXPECT_EQ(retry_lines, 1);
  EXPECT_TRUE(capture.sink().contains("answered 503"));
  EXPECT_GE(clock.slept(), 2s);  // waited on the lookup's clock, not the test's time
  // A clean miss (no network failure): remembered.
  EXPECT_EQ(memory.size(), 1u);
}

TEST_F(OnlineLookup, PictureFailingTwiceWith503IsAFailedPicture) {
  const auto cover = picture(10, 10);
  server.routes({
      {"/itunes/*", {reply(200, itunes_results({}))}},
      {"/mb/ws/2/recording",
       {reply(200, json{{"recordings", {{{"score", 85}, {"title", "Glow"}, {"releases", {{{"id", "r1"}}}}}}}}.dump())}},
      {"/caa/release/r1/front", {reply(503)}},
      {"/caa/release/r1/front-1200", {file_reply(cover)}},
  });
  auto found = find(song_tags("Band", "Glow"));
  ASSERT_TRUE(found);
  EXPECT_EQ(server.requests("/caa/release/r1/front").size() - server.requests("/caa/release/r1/front-").size(), 2u);
}

TEST_F(OnlineLookup, NetworkDownOpensTheOfflineWindow) {
  // A cached answer first, then every service unreachable.
  const auto cover = picture(10, 10);
  server.routes({
      {"/itunes/*",
       {reply(200, itunes_results({{{"artistName", "Band"}, {"collectionName", "Cached"},
                                    {"artworkUrl100", itunes_art("c/1x1bb.jpg")}}}))}},
      {"/img/c/*", {file_reply(cover)}},
  });
  ASSERT_TRUE(find(album_tags("Band", "Cached")));
  const auto before = server.requests().size();

  auto down = endpoints;
  down.itunes = down.musicbrainz = down.cover_art_archive = "https://127.0.0.1:1";
  EXPECT_FALSE(artwork::online::find_with(album_tags("Band", "Lost", "Song"), {}, down, pacer, memory));
  EXPECT_TRUE(capture.sink().contains("artwork lookup: https://127.0.0.1:1/search?term=Band%20Lost"));
  EXPECT_FALSE(memory.recall("album|band|lost"));  // nothing cached for the failed lookup

  // Within 60 s nothing is asked, not even for a remembered key.
  clock.advance(59s);
  EXPECT_FALSE(find(album_tags("Band", "Cached")));
  EXPECT_EQ(server.requests().size(), before);

  // Afterwards the lookup proceeds (and the memory answers).
  clock.advance(2s);
  EXPECT_TRUE(find(album_tags("Band", "Cached")));
  EXPECT_FALSE(memory.offline(clock.now()));
}

TEST_F(OnlineLookup, RepliesThatAreNotUsable) {
  // Too big, deeply nested, not JSON, wrong member types, a redirect to plain http: no
  // picture, and none of them counts as the network being down.
  std::string nested(100000, '[');
  server.routes({
      {"/itunes/search?term=A%20One*", {{{"status", 200}, {"body_size", 3 * 1024 * 1024}}}},
      {"/itunes/search?term=A%20Two*", {reply(200, nested)}},
      {"/itunes/search?term=A%20Three*", {reply(200, "<html>")}},
      {"/itunes/search?term=A%20Four*", {reply(200, R"({"results": {"artistName": 1}})")}},
      {"/itunes/search?term=A%20Five*",
       {reply(200, itunes_results({{{"artistName", "A"}, {"trackName", "Five"}, {"artworkUrl100", itunes_art("r/x.jpg")}}}))}},
      {"/img/r/x.jpg", {{{"status", 302}, {"location", "http://127.0.0.1:9/plain.jpg"}}}},
      {"/mb/*", {reply(200, R"({"recordings": "none"})")}},
  });
  for (const char* title : {"One", "Two", "Three", "Four", "Five"}) {
    EXPECT_FALSE(find(song_tags("A", title))) << title;
    EXPECT_FALSE(memory.offline(clock.now())) << title;
  }
  EXPECT_TRUE(capture.sink().contains("is bigger than 2097152 bytes"));
  EXPECT_EQ(memory.size(), 5u);  // clean misses
}

TEST_F(OnlineLookup, RedirectsAreFollowedOverHttps) {
  const auto cover = picture(12, 12);
  server.routes({
      {"/itunes/*",
       {reply(200, itunes_results({{{"artistName", "Band"}, {"trackName", "Glow"}, {"artworkUrl100", itunes_art("m/a.jpg")}}}))}},
      {"/img/m/a.jpg", {{{"status", 301}, {"location", "/img/m/b.jpg"}}}},
      {"/img/m/b.jpg", {file_reply(cover)}},
  });
  auto found = find(song_tags("Band", "Glow"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->width, 12u);
}

TEST_F(OnlineLookup, NoQueryNoRequest) {
  tags::Tags t;
  t.artist = "Unknown Artist";
  t.title = "Song";
  EXPECT_FALSE(find(t));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(memory.size(), 0u);
}

TEST_F(OnlineLookup, ParallelLookupsKeepMusicBrainzRequestsApart) {
  endpoints.clock = &Clock::steady();  // real spacing, measured at the server
  server.routes({{"/itunes/*", {reply(200, itunes_results({}))}}, {"/mb/*", {reply(200, "{}")}}});
  std::thread a([&] { find(song_tags("Band", "One")); });
  std::thread b([&] { find(song_tags("Band", "Two")); });
  a.join();
  b.join();
  auto mb = server.requests("/mb/");
  ASSERT_EQ(mb.size(), 2u);
  // The pacer spaces the sends 1.1 s apart; where they arrive, each request's own connection
  // set-up adds jitter on a busy machine, so hold them to the service's limit of one a second.
  EXPECT_GE(std::abs(mb[1].time - mb[0].time), 1.0);
}

TEST_F(OnlineLookup, CancelDuringThePacingWait) {
  endpoints.clock = &Clock::steady();
  server.routes({{"/itunes/*", {reply(200, itunes_results({}))}}, {"/mb/*", {reply(200, "{}")}}});
  pacer.last = std::chrono::steady_clock::now() + 10s;  // another lookup's request holds the pace
  std::atomic<bool> overtaken{false};
  std::atomic<std::int64_t> returned_ns{0};
  std::thread lookup([&] {
    find(album_tags("Band", "Night Songs", "Glow"), [&] { return overtaken.load(); });
    returned_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  // Wait until both Apple searches are done and the lookup waits for MusicBrainz.
  for (int i = 0; i < 200 && server.requests("/itunes/").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(150ms);
  const auto at = std::chrono::steady_clock::now();
  overtaken = true;
  lookup.join();
  const auto took = std::chrono::nanoseconds(returned_ns.load()) - at.time_since_epoch();
  EXPECT_LT(took, 300ms);  // 50 ms steps; slack for a loaded machine
  EXPECT_TRUE(server.requests("/mb/").empty());
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_FALSE(memory.offline(std::chrono::steady_clock::now()));
}

// Runs a lookup on a thread of its own; `took` is measured from `from()` to its return.
struct LookupThread {
  std::atomic<std::int64_t> returned_ns{0};
  std::thread thread;
  template <class F>
  explicit LookupThread(F&& body)
      : thread([this, body = std::forward<F>(body)] {
          body();
          returned_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        }) {}
  std::chrono::nanoseconds join_after(std::chrono::steady_clock::time_point from) {
    thread.join();
    return std::chrono::nanoseconds(returned_ns.load()) - from.time_since_epoch();
  }
};

void wait_for_requests(test_support::HttpsStandin& server, std::string_view prefix, std::size_t n) {
  for (int i = 0; i < 500 && server.requests(prefix).size() < n; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // the request is now being waited on
}

// A newer request cuts a lookup short while a slow server has not answered yet.
TEST_F(OnlineLookup, CancelEndsASlowTransfer) {
  server.routes({{"/itunes/*", {{{"status", 200}, {"body", itunes_results({})}, {"delay", 15}}}}});
  std::atomic<bool> overtaken{false};
  LookupThread lookup([&] { find(album_tags("Band", "Slow Album", "Slow Song"), [&] { return overtaken.load(); }); });
  wait_for_requests(server, "/itunes/", 1);
  const auto at = std::chrono::steady_clock::now();
  overtaken = true;
  EXPECT_LT(lookup.join_after(at), 2500ms);  // libcurl asks about once a second while idle
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_FALSE(memory.offline(clock.now()));
}

// However slow each answer, one lookup ends at its deadline, as after a network failure.
TEST_F(OnlineLookup, DeadlineEndsASlowLookup) {
  server.routes({{"/itunes/*", {{{"status", 200}, {"body", itunes_results({})}, {"delay", 15}}}},
                 {"/mb/*", {{{"status", 200}, {"body", "{}"}, {"delay", 15}}}}});
  LookupThread lookup([&] { find(album_tags("Band", "Slow Album", "Slow Song")); });
  wait_for_requests(server, "/itunes/", 1);
  const auto at = std::chrono::steady_clock::now();
  clock.advance(artwork::online::kLookupDeadline);
  EXPECT_LT(lookup.join_after(at), 2500ms);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_TRUE(memory.offline(clock.now()));
  EXPECT_TRUE(capture.sink().contains("the lookup ran out of time"));
}

// The remembered answers are bounded in bytes as well as in number.
TEST(OnlineMemory, PicturesAreBoundedInBytes) {
  artwork::online::Memory memory;
  auto picture = [](std::size_t size) {
    return Found{std::string(size, 'x'), artwork::image::Kind::jpeg, 1, 1, Source::apple};
  };
  const std::size_t big = 12 * 1024 * 1024;
  for (int i = 0; i < 12; ++i) memory.put("album|a|" + std::to_string(i), picture(big));
  EXPECT_LE(memory.bytes(), artwork::online::Memory::kCapacityBytes);
  EXPECT_EQ(memory.bytes(), memory.size() * big);
  EXPECT_TRUE(memory.recall("album|a|11"));   // the newest stays
  EXPECT_FALSE(memory.recall("album|a|0"));   // the oldest gave way
  // Replacing a key gives back its bytes; misses and small pictures fill up to 48 pairs.
  memory.put("album|a|11", std::nullopt);
  EXPECT_EQ(memory.bytes(), (memory.size() - 1) * big);
  for (int i = 0; i < 60; ++i) memory.put("track|b|" + std::to_string(i), picture(1000));
  EXPECT_EQ(memory.size(), artwork::online::Memory::kCapacity);
  EXPECT_EQ(memory.bytes(), 48u * 1000);
}

}  // namespace

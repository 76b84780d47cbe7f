// The cover picture of a file: pictures written into real files by TagLib, the choice rule,
// the reply, and the hand-over to the online lookup (against a local HTTPS stand-in).

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/app.hpp"
#include "media/artwork/embedded.hpp"
#include "media/tag_reader.hpp"
#include "commands/registry.hpp"
#include "base/runtime.hpp"
#include "support/cover_services.hpp"
#include "support/support.hpp"
#include "support/tag_fixtures.hpp"

using artwork::Candidate;
using artwork::image::Kind;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Turns a reply's base64 text back into picture bytes. It needs whole groups of four characters,
// which is the form `artwork::base64` writes.
std::string unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock returns three bytes for each group of four and counts padding as zero bytes,
  // so the line below takes one byte off for each `=`. "Zg==" decodes to 3 bytes, less 2, which
  // leaves the single "f".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

// GoogleTest builds a new fixture for each test, so each one has its own `dir` and can reuse file
// names such as "pic" freely.
class Embedded : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // Returns the encoded picture as a byte string, so a test can both embed it and compare it with
  // what is found later.
  std::string pic(int w, int h, std::string_view format = "jpg", std::string_view color = "red",
                  std::string_view options = "") {
    return test_support::make_picture(dir.path(), format, w, h, color, options);
  }
  // Stays offline, so a result can only come from the file itself.
  std::optional<artwork::Found> find(const std::filesystem::path& p) {
    return artwork::find(p, /*online=*/false, std::nullopt, {});
  }
};

TEST(Choice, Rule) {
  // Builds a candidate without a real picture. A width of 0 leaves the size unset, which stands
  // for an unreadable header. Types 0, 3 and those above 20 are preferred, and only 3 is a front
  // cover.
  auto c = [](std::uint32_t w, std::uint32_t h, std::uint32_t type, std::size_t bytes) {
    // Static because the candidates hold views into it that must stay valid after the lambda
    // returns. `bytes` can be at most 4096, as substr would cut a larger count short.
    static const std::string data(4096, 'x');
    Candidate k{std::string_view(data).substr(0, bytes), Kind::jpeg, std::nullopt};
    if (w) k.size = std::pair{w, h};
    k.front = type == 3;
    k.preferred = type == 0 || type == 3 || type > 20;
    return k;
  };
  struct Case {
    const char* what;
    std::vector<Candidate> list;
    std::size_t best;
  };
  // `best` is the index of the expected winner. In the 64-bit row 70000 x 70000 is 4,900,000,000,
  // which would wrap to 605,032,704 in 32 bits and lose to 65535 x 65535, that is 4,294,836,225.
  const Case cases[] = {
      {"front beats a bigger back cover", {c(300, 300, 3, 10), c(1200, 1200, 4, 10)}, 0},
      {"the bigger of two fronts", {c(500, 500, 3, 10), c(1000, 1000, 3, 10)}, 1},
      {"front beats other of equal size", {c(600, 600, 0, 10), c(600, 600, 3, 10)}, 1},
      {"more bytes between equals", {c(600, 600, 3, 10), c(600, 600, 3, 20)}, 1},
      {"identical: the first", {c(600, 600, 3, 10), c(600, 600, 3, 10)}, 0},
      {"unknown size loses against a known one", {c(0, 0, 3, 99), c(10, 10, 0, 1)}, 1},
      {"a type outside 0..20 is preferred", {c(900, 900, 8, 10), c(10, 10, 200, 10)}, 1},
      {"area in 64 bits", {c(70000, 70000, 3, 1), c(65535, 65535, 3, 1)}, 0},
      // A header that gives no size cannot be shown: it never beats one that can.
      {"an unsized front loses against a sized back cover", {c(0, 0, 3, 99), c(10, 10, 4, 1)}, 1},
      {"a sized back cover stays ahead of an unsized front", {c(10, 10, 4, 1), c(0, 0, 3, 99)}, 0},
  };
  // EXPECT rather than ASSERT, so a failing row is named by `what` and the remaining rows still
  // run.
  for (const auto& k : cases) EXPECT_EQ(artwork::choose(k.list), k.best) << k.what;
  EXPECT_FALSE(artwork::choose({}));
}

TEST_F(Embedded, FrontCoverWinsOverBiggerBackCover) {
  const auto mp3 = test_support::make_audio(dir.path(), "covers", ".mp3");
  const auto front = pic(300, 300);
  // The back cover goes in first and has the larger area, so neither position nor size can explain
  // a win of the front cover.
  test_support::add_id3v2_picture(mp3, pic(1200, 1200, "png"), 4, "image/png");
  test_support::add_id3v2_picture(mp3, front, 3);
  auto found = find(mp3);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, front);
  EXPECT_EQ(found->source, artwork::Source::embedded);

  auto reply = artwork::reply(*found);
  EXPECT_EQ(reply["source"], "embedded");
  EXPECT_EQ(reply["mime"], "image/jpeg");
  EXPECT_EQ(reply["width"], 300);
  EXPECT_EQ(reply["height"], 300);
  // The data must decode to exactly the embedded bytes: the picture is passed on as it is, not
  // encoded anew.
  EXPECT_EQ(unbase64(reply["data"].get<std::string>()), front);
}

TEST_F(Embedded, SizesAndBytesDecideBetweenFronts) {
  const auto mp3 = test_support::make_audio(dir.path(), "fronts", ".mp3");
  test_support::add_id3v2_picture(mp3, pic(500, 500), 3);
  test_support::add_id3v2_picture(mp3, pic(1000, 1000), 3);
  // The larger front was added second, so taking simply the first front would fail here.
  EXPECT_EQ(find(mp3)->width, 1000u);

  const auto flac = test_support::make_audio(dir.path(), "equal", ".flac");
  const auto plain = pic(200, 200, "jpg", "red");
  // Noise compresses badly, which gives a larger file at the same 200 x 200. The byte count is
  // then the only thing that separates the two fronts.
  const auto noisy = pic(200, 200, "jpg", "red", "+noise Gaussian");
  ASSERT_GT(noisy.size(), plain.size());
  test_support::add_flac_picture(flac, plain, 3);
  test_support::add_flac_picture(flac, noisy, 3);
  // Has the same area but is no front cover, so it must lose whatever its byte count.
  test_support::add_flac_picture(flac, pic(200, 200, "png"), 0);
  EXPECT_EQ(find(flac)->bytes, noisy);
}

TEST_F(Embedded, WrongBytesAndBrokenHeaders) {
  const auto mp3 = test_support::make_audio(dir.path(), "wrong", ".mp3");
  // TIFF and SVG labelled as JPEG: not pictures.
  test_support::add_id3v2_picture(mp3, pic(50, 50, "tiff"), 3, "image/jpeg");
  // The declared MIME type doesn't make a picture: with only these two entries in the file,
  // nothing is found.
  test_support::add_id3v2_picture(mp3, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\"/>", 3, "image/jpeg");
  EXPECT_FALSE(find(mp3));

  // A PNG whose first chunk is not IHDR: a candidate of unknown size, which loses against a
  // preferred picture of known size.
  auto no_ihdr = pic(800, 800, "png");
  // A PNG starts with 8 signature bytes and a 4-byte chunk length, so the name of the first chunk
  // is at offset 12. The signature stays intact and the kind can still be told.
  no_ihdr.replace(12, 4, "sRGB");
  test_support::add_id3v2_picture(mp3, no_ihdr, 3, "image/png");
  auto alone = find(mp3);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->kind, Kind::png);
  // An unknown size is reported as 0 x 0, not as a failure.
  EXPECT_EQ(alone->width, 0u);
  EXPECT_EQ(alone->height, 0u);
  const auto small = pic(20, 20, "gif");
  test_support::add_id3v2_picture(mp3, small, 0, "image/gif");
  // The 20 x 20 GIF isn't a front cover, yet it beats the front PNG because its size is known.
  EXPECT_EQ(find(mp3)->bytes, small);
}

// Pictures above the limit of a downloaded one are left out wherever they sit; one at the
// limit is still taken.
TEST_F(Embedded, PicturesAboveTheLimitAreLeftOut) {
  const auto front = pic(300, 300);
  auto padded = [&](std::size_t size) {  // the JPEG with bytes after its end
    std::string bytes = front;
    // `size` must exceed the JPEG's own length, or this would cut the picture. The header at the
    // start is untouched, so the size still reads as 300 x 300.
    bytes.resize(size, '\0');
    return bytes;
  };
  const auto back = pic(20, 20, "png");
  const auto mp3 = test_support::make_audio(dir.path(), "plain", ".mp3");
  const auto flac = test_support::make_audio(dir.path(), "plain", ".flac");
  auto copy = [&](const std::filesystem::path& from, const std::string& name) {
    // Keeps the extension, so "over" can be used for both the MP3 and the FLAC. copy_file throws
    // if the target already exists, so a name can serve only once per extension.
    const auto to = dir.path() / (name + from.extension().string());
    std::filesystem::copy_file(from, to);
    return to;
  };

  const auto at_limit = copy(mp3, "at-limit");
  test_support::add_id3v2_picture(at_limit, back, 4, "image/png");
  test_support::add_id3v2_picture(at_limit, padded(tag_reader::kMaxPictureBytes), 3);
  // The limit itself is allowed: the padded front is taken, and as a front it beats the back
  // cover.
  EXPECT_EQ(find(at_limit)->bytes.size(), tag_reader::kMaxPictureBytes);

  // A single byte over the limit is enough to drop the picture.
  const auto over = padded(tag_reader::kMaxPictureBytes + 1);
  const auto id3 = copy(mp3, "over");
  // The small back cover shows that only the oversized picture is skipped and the choice goes on
  // among the others.
  test_support::add_id3v2_picture(id3, back, 4, "image/png");
  test_support::add_id3v2_picture(id3, over, 3);
  const auto blocks = copy(flac, "over");
  test_support::add_flac_picture(blocks, back, 4);
  test_support::add_flac_picture(blocks, over, 3);
  for (const auto& file : {id3, blocks}) {
    auto found = find(file);
    ASSERT_TRUE(found) << file;
    EXPECT_EQ(found->bytes, back) << file;
  }
  const auto ape = copy(mp3, "ape-over");
  // The explicit length 6 keeps the NUL after the five characters of "c.jpg", which a plain C
  // string would lose. This is the file's only picture, so nothing is left to find.
  test_support::add_ape_item(ape, "Cover Art (Front)", std::string("c.jpg\0", 6) + over);
  EXPECT_FALSE(find(ape));
}

TEST_F(Embedded, ApeCoverItems) {
  const auto jpeg = pic(40, 30);
  const auto with_nul = test_support::make_audio(dir.path(), "ape", ".mp3");
  // The item's value is a file name, a NUL and then the picture. Only the part after the NUL may
  // come back.
  test_support::add_ape_item(with_nul, "Cover Art (Front)", std::string("cover.jpg\0", 10) + jpeg);
  auto found = find(with_nul);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, jpeg);
  EXPECT_EQ(found->width, 40u);

  const auto without_nul = test_support::make_audio(dir.path(), "ape-bare", ".mp3");
  // Without the name and NUL in front, the JPEG isn't accepted. The next item has the right
  // layout, but its key isn't taken as a cover.
  test_support::add_ape_item(without_nul, "Cover Art (Front)", jpeg);
  test_support::add_ape_item(without_nul, "Cover Art Unmapped", std::string("x\0", 2) + jpeg);
  EXPECT_FALSE(find(without_nul));
}

TEST_F(Embedded, EveryContainerCarriesPictures) {
  const auto ogg = test_support::make_audio(dir.path(), "pic", ".ogg");
  test_support::add_ogg_picture(ogg, pic(33, 11, "png"), 3);
  EXPECT_EQ(find(ogg)->width, 33u);

  const auto m4a = test_support::make_audio(dir.path(), "pic", ".m4a");
  test_support::add_mp4_cover(m4a, pic(21, 12));
  test_support::add_mp4_cover(m4a, pic(22, 12, "bmp3"));
  auto found = find(m4a);
  ASSERT_TRUE(found);
  // The areas are 21 x 12 = 252 and 22 x 12 = 264, so the second cover wins.
  EXPECT_EQ(found->kind, Kind::bmp);
  EXPECT_EQ(tags::open(m4a, true)->mp4_pictures().size(), 2u);  // each cover listed once
  EXPECT_EQ(artwork::candidates(*tags::open(m4a, true)).size(), 2u);

  const auto wav = test_support::make_audio(dir.path(), "nothing", ".wav");
  EXPECT_FALSE(find(wav));
  // A directory in place of a file gives an empty result as well.
  EXPECT_FALSE(find(dir.path()));
}

TEST_F(Embedded, OfflineAndNoPictureMakesNoRequest) {
  test_support::CoverServices online;
  const auto mp3 = test_support::make_audio(dir.path(), "bare", ".mp3");
  // Title, artist and album are set, so there would be something to search for. The missing
  // request therefore comes from `online` being false.
  test_support::write_id3v2(mp3, {std::string("Song"), std::string("Band"), std::string("Album"), {}});
  EXPECT_EQ(artwork::get_artwork(mp3.string(), /*online=*/false, {}, online.services()), nullptr);
  EXPECT_TRUE(online.server.requests().empty());

  // An embedded picture is answered without asking anyone, even when online is allowed.
  test_support::add_id3v2_picture(mp3, pic(10, 10), 3);
  EXPECT_EQ(artwork::get_artwork(mp3.string(), /*online=*/true, {}, online.services())["source"], "embedded");
  EXPECT_TRUE(online.server.requests().empty());
}

TEST_F(Embedded, NetworkAddressLooksUpThePlaylistTitle) {
  test_support::CoverServices online;
  const auto cover = dir.path() / "cover.jpg";
  test_support::write_file(cover, pic(64, 64));
  // The search result names a 100x100 picture, but only the 4096x4096 address is served. The
  // lookup has to rewrite the size in the link to get the cover. The link points back to the local
  // server, so nothing leaves the machine.
  online.server.routes({
      {"/itunes/search?term=Band%20Song&entity=song*",
       {{{"status", 200},
         {"body", json{{"results",
                        {{{"artistName", "Band"}, {"trackName", "Song"},
                          {"artworkUrl100", online.server.base() + "/img/100x100bb.jpg"}}}}}
                      .dump()}}}},
      {"/img/4096x4096bb.jpg", {{{"status", 200}, {"body_file", cover.string()}}}},
  });
  const std::string stream = "http://radio.example/live";
  // Knows a title for this one address only. "Band - Song" has to be split into artist and title
  // to give the search term "Band Song" routed above.
  tags::PlaylistTitle queue = [&](std::string_view location) -> std::optional<std::string> {
    if (location == stream) return "Band - Song";
    return std::nullopt;
  };
  auto reply = artwork::get_artwork(stream, /*online=*/true, queue, online.services());
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["source"], "apple");
  EXPECT_EQ(reply["width"], 64);
}

TEST_F(Embedded, NewerRequestCancelsTheOlderLookup) {
  test_support::CoverServices online;
  // The first lookup's album search is slow; while it runs a newer request starts.
  online.server.routes({
      {"/itunes/search?term=Slow*", {{{"status", 200}, {"body", R"({"results": []})"}, {"delay", 0.8}}}},
      {"/itunes/*", {{{"status", 200}, {"body", R"({"results": []})"}}}},
      {"/mb/*", {{{"status", 200}, {"body", "{}"}}}},
  });
  tags::PlaylistTitle queue = [](std::string_view location) -> std::optional<std::string> {
    if (location == "http://x/slow") return "Slow - Song";
    return "Other - Song";
  };
  // The file has an album tag, so its lookup starts with the album search that the slow route
  // delays.
  const auto mp3 = test_support::make_audio(dir.path(), "slow", ".mp3");
  test_support::write_id3v2(mp3, {std::string("Song"), std::string("Slow"), std::string("Album"), {}});
  json first;
  std::thread older([&] { first = artwork::get_artwork(mp3.string(), true, queue, online.services()); });
  // Waits up to 200 x 10 ms = 2 s for the first request to arrive. Without this the newer call
  // could start first and itself become the one that is cancelled. The 0.8 s delay keeps the older
  // lookup busy meanwhile.
  for (int i = 0; i < 200 && online.server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto newer = artwork::get_artwork("http://x/other", true, queue, online.services());
  // `first` is written by the other thread and may be read only after the join.
  older.join();
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(newer, nullptr);
  // The older lookup stopped after its album search: no song search, no MusicBrainz.
  EXPECT_EQ(online.server.requests("/itunes/search?term=Slow").size(), 1u);
  // The cancelled lookup leaves no entry for its album, while the newer one ran to its end and its
  // fruitless search is remembered.
  EXPECT_FALSE(online.memory.recall("album|slow|album"));
  EXPECT_TRUE(online.memory.recall("track|other|song"));
}

// Both commands answer through the command table on the worker pool.
TEST_F(Embedded, CommandsThroughTheTable) {
  test_support::ManualLoop loop;
  app::App shared;
  shared.loop = &loop;
  // Jobs go to the real worker pool, while the test drives `loop` by hand.
  commands::Registry registry(app::command_table(), shared, loop,
                              [](std::function<void()> job) { runtime::worker_pool().post(std::move(job)); });
  // Makes the asynchronous command look like a plain call: dispatch takes a callback that fills
  // `reply`, and the loop is run until that has happened. With no reply, value_or gives a failed
  // one instead of reading an empty optional.
  auto call = [&](std::string name, json args) {
    std::optional<commands::Reply> reply;
    EXPECT_TRUE(registry.dispatch({std::move(name), std::move(args), nullptr, [&](commands::Reply r) { reply = std::move(r); }}));
    loop.run_until([&] { return reply.has_value(); });
    return reply.value_or(commands::fail("no answer"));
  };
  const auto mp3 = test_support::make_audio(dir.path(), "cmd", ".mp3");
  test_support::write_id3v2(mp3, {std::string("Title"), std::string("Artist"), {}, {}});
  test_support::add_id3v2_picture(mp3, pic(8, 6, "png"), 3, "image/png");

  // The file has no album and no fourth tag, and the reply leaves such fields out instead of
  // sending them empty.
  EXPECT_EQ(*call("get_track_info", {{"path", mp3.string()}}), (nlohmann::ordered_json{{"title", "Title"}, {"artist", "Artist"}}));
  auto art = call("get_artwork", {{"path", mp3.string()}, {"online", false}});
  ASSERT_TRUE(art);
  EXPECT_EQ((*art)["mime"], "image/png");
  EXPECT_EQ((*art)["width"], 8);
  // Finding no picture is a successful reply holding null, not an error.
  EXPECT_EQ(*call("get_artwork", {{"path", dir.path().string()}, {"online", false}}), nullptr);
  // `online` has no default: a call without it is refused with this exact text.
  EXPECT_EQ(call("get_artwork", {{"path", mp3.string()}}).error(),
            "invalid args `online` for command `get_artwork`: command get_artwork missing required key online");
}

TEST(Base64, Padding) {
  EXPECT_EQ(artwork::base64(""), "");
  EXPECT_EQ(artwork::base64("f"), "Zg==");
  EXPECT_EQ(artwork::base64("fo"), "Zm8=");
  EXPECT_EQ(artwork::base64("foo"), "Zm9v");
  // Two bytes past a multiple of three, so a long input also ends in a padded group. The length is
  // (3,145,730 + 2) / 3 = 1,048,577 groups, or 4,194,308 characters. The repeated 0xFB encodes to
  // "+/v7", which covers both non-alphanumeric characters.
  std::string big(3 * 1024 * 1024 + 2, '\xFB');
  const auto text = artwork::base64(big);
  EXPECT_EQ(text.size(), (big.size() + 2) / 3 * 4);
  // The text must be one unbroken line even at this length.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(unbase64(text), big);
}

}  // namespace

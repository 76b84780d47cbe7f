// Name matching for the online artwork lookup, and the readers of the services' replies.

#include <gtest/gtest.h>

#include "media/artwork/names.hpp"
#include "media/artwork/online.hpp"

using namespace artwork::online;
using nlohmann::json;

namespace {

// A trailing bracket group or a dash part comes off the end, and this repeats: "Song (feat. X) -
// Remix" loses both and gives "Song". Parts that tell one work from another stay, such as "(Disc
// 2)", "- Part 1", "(2)" or "- II", while a year like "(2011)" goes. The result must not become
// empty, so "(Live)" alone is kept, and closing brackets with no opening one are left as they are.
TEST(Names, Core) {
  const std::pair<const char*, const char*> cases[] = {
      {"Song - Remastered 2011", "Song"},
      {"Greatest Hits (Remastered) [Deluxe Edition]", "Greatest Hits"},
      {"Album (Disc 2)", "Album (Disc 2)"},
      {"Song - Part 1", "Song - Part 1"},
      {"Song (2)", "Song (2)"},
      {"Anthem - II", "Anthem - II"},
      {"Song (2011)", "Song"},
      {"Song (ii)", "Song"},
      {"(Live)", "(Live)"},
      {"Song (feat. X) - Remix", "Song"},
      {"Song (Live]", "Song"},
      {"Symphony No. 9 - Allegro", "Symphony No. 9"},
      {"Album (Vol. 3)", "Album (Vol. 3)"},
      {"Album [Side A]", "Album [Side A]"},
      {"  Padded \u2013 Live  ", "Padded"},
      {"Song \u2014 Edit (Live)", "Song"},
      {"Nested (a (b) c)", "Nested"},
      {"Unbalanced b) c)", "Unbalanced b) c)"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core(in), out) << in;
}

// The name is cut at the first guest word, in any letter case, so "Artist ft. A with B" gives
// "Artist". "&" and commas don't cut, because they also occur inside band names. "Featuring Guest"
// stays whole, as nothing stands before the guest word.
TEST(Names, LeadArtist) {
  const std::pair<const char*, const char*> cases[] = {
      {"Artist feat. Guest", "Artist"},     {"Artist FT Guest", "Artist"},
      {"Artist featuring Guest", "Artist"}, {"Artist With Orchestra", "Artist"},
      {"Salt & Pepper", "Salt & Pepper"},   {"Sun, Rain & Snow", "Sun, Rain & Snow"},
      {"Featuring Guest", "Featuring Guest"}, {"Artist ft. A with B", "Artist"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lead_artist(in), out) << in;
}

// The squashed form keeps only letters and digits, in lower case, with Latin accents folded:
// "AC/DC" becomes "acdc" and "ß" becomes "ss". Letters such as "ð", which have no plain form here,
// are only lowered, and the Greek "ή" keeps its accent.
TEST(Names, SquashAndSameName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Beyonc\u00e9", "beyonce"},          {"BEYONCE", "beyonce"},
      {"M\u00f6tley Cr\u00fce", "motleycrue"}, {"\u00c6r\u00f8sk\u00f8bing", "aeroskobing"},
      {"Stra\u00dfe", "strasse"},           {"AC/DC", "acdc"},
      {"!!!", ""},                          {"\u00d0\u00de\u0126 \u00d7\u00f7", "\u00f0\u00fe\u0127"},
      {"\u0152uvre \u0141\u00f3d\u017a", "oeuvrelodz"}, {"\u039a\u03b1\u03bb\u03ae", "\u03ba\u03b1\u03bb\u03ae"},
      {"Caf\u0065\u0301", "cafe"},  // a combining accent is a mark: dropped
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(squash(in), out) << in;

  // Both sides go through the core and are then squashed, so "Song (Live)" and "song" both end as
  // "song".
  EXPECT_TRUE(same_name("Song (Live)", "song"));
  EXPECT_FALSE(same_name("Song Part 2", "Song"));
  // Names that squash to nothing match nothing, not even themselves; otherwise two names made only
  // of signs would count as equal.
  EXPECT_FALSE(same_name("!!!", "!!!"));
  EXPECT_FALSE(same_name("", ""));
  EXPECT_TRUE(same_name("Beyonc\u00e9 - Remastered", "BEYONCE"));
}

TEST(Names, LuceneAndEncode) {
  // Each quote or backslash becomes one space, since either would break the quoted phrase in a
  // Lucene query. That explains the two spaces before Hello and the one at the end.
  EXPECT_EQ(lucene("Say \"Hello\""), "Say  Hello ");
  EXPECT_EQ(lucene("a\\b"), "a b");
  // A space must become %20 and a real plus %2B, because a bare "+" in a query string is commonly
  // read as a space.
  EXPECT_EQ(encode("AC/DC Back in Black"), "AC%2FDC%20Back%20in%20Black");
  // Escaping works on UTF-8 bytes, so this one letter gives two escapes.
  EXPECT_EQ(encode("\u00e9"), "%C3%A9");
  EXPECT_EQ(encode("a-b.c_d~e+f&g=h?"), "a-b.c_d~e%2Bf%26g%3Dh%3F");
}

TEST(Names, QueryFromTags) {
  tags::Tags only_album_artist;
  only_album_artist.album_artist = "Band feat. X";
  only_album_artist.album = "Night Songs";
  auto q = Query::from_tags(only_album_artist);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->artist, "Band");
  EXPECT_EQ(q->album_artist, "Band");
  EXPECT_EQ(q->album, "Night Songs");
  EXPECT_FALSE(q->title);
  // The key is built from squashed names, and with an album it leaves the title out, so all tracks
  // of one album share an answer.
  EXPECT_EQ(cache_key(*q), "album|band|nightsongs");

  tags::Tags unknown;
  unknown.artist = "Unknown Artist";
  unknown.title = "Song";
  // A placeholder artist counts as missing, and a title alone is not enough for a query.
  EXPECT_FALSE(Query::from_tags(unknown));

  tags::Tags live;
  live.artist = " Artist ";
  live.title = "Song (Live)";
  q = Query::from_tags(live);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->title, "Song");
  EXPECT_EQ(q->album_artist, "Artist");
  // With no album the key takes its "track" form, built from the core title, so live and studio
  // versions share it.
  EXPECT_EQ(cache_key(*q), "track|artist|song");

  tags::Tags no_names;
  no_names.artist = "Artist";
  no_names.album = "untitled";
  // The placeholder album is dropped and there is no title, so nothing is left to search for.
  EXPECT_FALSE(Query::from_tags(no_names));
}

TEST(Replies, PickItunes) {
  auto results = [](std::vector<json> r) { return json{{"results", r}}; };
  auto result = [](const char* artist, const char* name, const char* art, const char* album = nullptr) {
    json j = {{"artistName", artist}, {"trackName", name}, {"artworkUrl100", art}};
    // Without an album the member is absent rather than null, as in a reply that lacks it.
    if (album) j["collectionName"] = album;
    return j;
  };
  // 'The Lanterns' contains 'Lanterns' (8 bytes): a partial match.
  EXPECT_EQ(pick_itunes(results({result("The Lanterns", "Glow", "a")}), "Lanterns", "Glow", "trackName", {}), "a");
  // 'AB' is shorter than 4 bytes: no match.
  EXPECT_FALSE(pick_itunes(results({result("ABCD Tribute", "Glow", "a")}), "AB", "Glow", "trackName", {}));
  // An exact match later wins over an earlier partial one; equal ones keep the first.
  EXPECT_EQ(pick_itunes(results({result("The Lanterns", "Glow", "partial"), result("Lanterns", "Glow", "exact"),
                                 result("Lanterns", "Glow", "second")}),
                        "Lanterns", "Glow", "trackName", {}),
            "exact");
  // The album bonus decides between equal artist scores.
  EXPECT_EQ(pick_itunes(results({result("Band", "Glow", "single", "Glow"), result("Band", "Glow", "album", "Night")}),
                        "Band", "Glow", "trackName", std::string("Night (Deluxe)")),
            "album");
  // Wrong name, missing or mistyped members, odd shapes.
  EXPECT_FALSE(pick_itunes(results({result("Band", "Other", "a")}), "Band", "Glow", "trackName", {}));
  EXPECT_FALSE(pick_itunes(results({{{"artistName", "Band"}, {"trackName", "Glow"}, {"artworkUrl100", 5}}}), "Band",
                           "Glow", "trackName", {}));
  EXPECT_FALSE(pick_itunes(results({json::array(), 3, nullptr}), "Band", "Glow", "trackName", {}));
  EXPECT_FALSE(pick_itunes(json{{"results", json::array()}}, "Band", "Glow", "trackName", {}));
  EXPECT_FALSE(pick_itunes(json::array(), "Band", "Glow", "trackName", {}));
  // The artist squashes to nothing, so even the identical text is no match.
  EXPECT_FALSE(pick_itunes(results({result("!!!", "Glow", "a")}), "!!!", "Glow", "trackName", {}));
}

TEST(Replies, ReleaseScores) {
  // The score is passed as json so that cases can give it as an integer, a fraction or a string.
  auto release = [](json score, const char* id, const char* title = "Night") {
    return json{{"id", id}, {"score", score}, {"title", title}};
  };
  const json value = {{"releases",
                       {release(84, "a"), release(85, "b"), release(85.0, "c"), release(-90, "d"), release(100, "b"),
                        release("99", "e"), release(99, "f", "Day"), json{{"score", 99}, {"title", "Night"}, {"id", 7}},
                        release(99, "g")}}};
  // The lowest accepted score is 85, and it must be a JSON integer: 84, 85.0, -90 and "99" are all
  // refused. "f" has another title and the last nameless entry has a numeric id. "b" passes twice
  // but is listed once.
  EXPECT_EQ(release_ids(value, "Night"), (std::vector<std::string>{"b", "g"}));
  EXPECT_TRUE(release_ids(json{{"releases", "x"}}, "Night").empty());
  EXPECT_TRUE(release_ids(json("x"), "Night").empty());
}

TEST(Replies, RecordingReleases) {
  const json value = {
      {"recordings",
       {{{"score", 84}, {"title", "Glow"}, {"releases", {{{"id", "low"}}}}},
        {{"score", 90},
         {"title", "Glow (Live)"},
         {"releases", {{{"id", "single"}, {"title", "Glow"}}, {{"id", "album"}, {"title", "Night"}}, {{"id", 3}}}}},
        {{"score", 95}, {"title", "Glow"}, {"releases", {{{"id", "album"}}, {{"id", "other"}, {"title", 1}}}}},
        {{"score", 95}, {"title", "Other"}, {"releases", {{{"id", "wrong"}}}}}}}};
  // The recordings scored 84 or titled "Other" add nothing. The rest give single, album and other
  // in reply order, with the repeated "album" listed once and the numeric id skipped. The release
  // titled "Night" then moves to the front. A mistyped title doesn't exclude "other"; it only
  // can't match the album.
  EXPECT_EQ(recording_release_ids(value, "Glow", std::string("Night")),
            (std::vector<std::string>{"album", "single", "other"}));
  EXPECT_EQ(recording_release_ids(value, "Glow", std::nullopt), (std::vector<std::string>{"single", "album", "other"}));
}

// The last path segment must be digits, "x", digits, "bb" and a jpg, jpeg or png ending in any
// letter case. The base is what stands before the last slash, so an address with no slash has
// none. A null base in the table means no match.
TEST(Replies, AppleSizePattern) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x/a/b/100x100bb.jpg", "https://x/a/b"},
      {"https://x/a/60x60bb.PNG", "https://x/a"},
      {"https://x/a/1x2bb.jpeg", "https://x/a"},
      {"https://x/a/source.png", nullptr},
      {"https://x/a/100x100bb.jpg?x=1", nullptr},
      {"https://x/a/x100bb.jpg", nullptr},
      {"https://x/a/100xbb.jpg", nullptr},
      {"https://x/a/100x100bb.gif", nullptr},
      {"no-slash-100x100bb.jpg", nullptr},
  };
  for (const auto& [url, base] : cases) {
    auto got = apple_sized_base(url);
    if (base) {
      EXPECT_EQ(got, std::optional<std::string_view>(base)) << url;
    } else {
      EXPECT_FALSE(got) << url;
    }
  }
}

TEST(Memory, KeepsTheNewest48) {
  Memory memory;
  for (int i = 0; i < 50; ++i) memory.put("k" + std::to_string(i), std::nullopt);
  EXPECT_EQ(memory.size(), 48u);
  // The outer optional says whether the key is remembered, the inner one whether a picture was
  // found. The misses stored above are therefore still present, and only a key pushed out gives
  // false here.
  EXPECT_FALSE(memory.recall("k0"));
  EXPECT_FALSE(memory.recall("k1"));
  EXPECT_TRUE(memory.recall("k2"));
  // Answered again: moves to the newest place, so k3 is the next to go, not k2.
  memory.put("k2", artwork::Found{"x", artwork::image::Kind::png, 1, 1, artwork::Source::apple});
  // The memory is full at 48 with k3 now oldest, so this one new key pushes out exactly k3.
  memory.put("k50", std::nullopt);
  EXPECT_FALSE(memory.recall("k3"));
  ASSERT_TRUE(memory.recall("k2"));
  EXPECT_TRUE(memory.recall("k2")->has_value());
  EXPECT_EQ(memory.size(), 48u);
}

}  // namespace

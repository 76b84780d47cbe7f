#pragma once
// Name matching for the online artwork lookup: turning a file's tags into a search query,
// comparing names from search results with it, and making texts safe for the MusicBrainz
// query language and for URLs. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "media/tags.hpp"

namespace artwork::online {

// The texts of one lookup; at least one of title and album is present.
struct Query {
  std::string artist;
  std::string album_artist;
  std::optional<std::string> title;
  std::optional<std::string> album;

  static std::optional<Query> from_tags(const tags::Tags& tags);
};

// The text without trailing decorations (" - Remastered 2011", "(Live)", "[Deluxe]"), keeping
// volume, part and disc numbers.
std::string core(std::string_view text);

// The main artist without guests ("feat.", "ft", "featuring", "with").
std::string lead_artist(std::string_view text);

// The comparison form: letters and digits only, lower case, common Latin accents folded.
std::string squash(std::string_view text);

// squash(core(a)) is not empty and equals squash(core(b)).
bool same_name(std::string_view a, std::string_view b);

// Safe inside a double-quoted MusicBrainz search phrase: quotes and backslashes become blanks.
std::string lucene(std::string_view text);

// A URL query component: unreserved bytes kept, every other byte %XX (a blank is "%20").
std::string encode(std::string_view text);

}  // namespace artwork::online

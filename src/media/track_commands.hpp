#pragma once
// The media library's pool commands: a file's title and artist, and its cover picture.
// Both run on the worker pool and move the file and network work to the blocking pool.

#include "commands/registry.hpp"

namespace tags {

commands::Reply get_track_info(commands::Call& call);  // {path}: TrackInfoReply
commands::Reply get_artwork(commands::Call& call);     // {path, online}: ArtworkReply or null

}  // namespace tags

/*
 * Builds the dialog's filters from fixed extension tables and decodes their captions from the
 * page's JSON. The filters hold views of string literals, which live for the whole run, so a
 * filter may outlast the call that made it.
 */
#include "control/file_dialog.hpp"

#include <iterator>

#include "commands/record_reader.hpp"

namespace main_window {

using nlohmann::json;

namespace {

constexpr std::string_view kVideo[] = {"mp4", "mkv", "avi", "mov", "wmv", "webm", "flv", "ts", "m2ts"};
// Offered under the first filter only: a .vob file is listed there but not under the video filter.
constexpr std::string_view kAllOnly[] = {"m4v", "mpg", "mpeg", "vob"};
constexpr std::string_view kAudio[] = {"mp3", "wav", "rf64", "bwf", "flac", "aac", "mp2", "ogg", "opus", "m4a"};
constexpr std::string_view kPlaylist[] = {"m3u", "m3u8"};

}  // namespace

std::array<FileFilter, 4> file_filters(const FileDialogLabels& labels) {
  // Joined table by table, 9 + 4 + 10 + 2 = 25 entries; a new table must be appended here too.
  std::vector<std::string_view> all(std::begin(kVideo), std::end(kVideo));
  all.insert(all.end(), std::begin(kAllOnly), std::end(kAllOnly));
  all.insert(all.end(), std::begin(kAudio), std::end(kAudio));
  all.insert(all.end(), std::begin(kPlaylist), std::end(kPlaylist));
  return {FileFilter{labels.all, std::move(all)},
          FileFilter{labels.video, {std::begin(kVideo), std::end(kVideo)}},
          FileFilter{labels.audio, {std::begin(kAudio), std::end(kAudio)}},
          FileFilter{labels.playlist, {std::begin(kPlaylist), std::end(kPlaylist)}}};
}

std::expected<FileDialogLabels, std::string> decode_labels(const json& value) {
  static constexpr commands::Field<FileDialogLabels> kFields[] = {
      {"all", &FileDialogLabels::all},
      {"video", &FileDialogLabels::video},
      {"audio", &FileDialogLabels::audio},
      {"playlist", &FileDialogLabels::playlist},
  };
  return commands::read_record(value, {"struct FileDialogLabels", commands::ArrayForm::accepted}, kFields);
}

}  // namespace main_window

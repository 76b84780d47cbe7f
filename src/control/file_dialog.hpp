#pragma once
// The open-file dialog as the back end sees it: the captions the page sends, the four filters
// and their extensions, and what the dialog answers. The dialog itself is the application
// framework's (WindowHost::choose_file).

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace main_window {

// The captions of the dialog's four filters.
struct FileDialogLabels {
  std::string all, video, audio, playlist;
};

struct FileFilter {
  std::string caption;
  std::vector<std::string_view> extensions;  // lower case, without dot
};

// The four filters in dialog order: all (25), video (9), audio (10), playlist (2).
std::array<FileFilter, 4> file_filters(const FileDialogLabels& labels);

// Decodes `labels` (an object with the four keys, or an array of four strings); the reader's
// message when it does not decode.
std::expected<FileDialogLabels, std::string> decode_labels(const nlohmann::json& value);

// The chosen path, nullopt when the dialog was cancelled, or the error text.
using ChosenFile = std::expected<std::optional<std::string>, std::string>;

}  // namespace main_window

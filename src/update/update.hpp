#pragma once
// The update check and the installer download. The manifest is a small text file in the
// update folder of the maker's update server (latest version, installer address, SHA-256);
// the installer is fetched only from that folder, checked against the digest and stored in
// the temporary folder. Nothing here opens, marks executable or starts the stored file.
//
// Every web request goes through get_text or get_bytes, which fix the time limits and body
// limits. Functions block; they share no state and may run on any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "update/digest.hpp"

namespace update {

inline constexpr std::string_view kProgramVersion = version::kShown;
inline constexpr std::string_view kManifestName = "macos_version.txt";
inline constexpr std::string_view kInstallerName = "sorvanta_player_update";

// "https://<update host>/updates/player/" (the host is a build setting).
std::string folder_address();
// The folder address followed by the manifest's name.
std::string manifest_address();

// How requests are made. The program uses the defaults; tests trust their own CA and
// shorten the limits.
struct Transport {
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds text_timeout{5000};
  std::chrono::milliseconds bytes_timeout{300000};
  std::size_t text_limit = 10 * 1024 * 1024;
  std::size_t bytes_limit = 128 * 1024 * 1024;
  // Where the installer is stored; the system's temporary folder when empty.
  std::filesystem::path temp_folder;
  // Plain http:// as well as https:// for get_text: probe() sets it. The manifest and the
  // installer decide what code the user is offered: check_for_update and get_bytes ignore it.
  bool allow_plain_http = false;
};

// One GET within text_timeout, body up to text_limit, decoded as UTF-8 (invalid sequences
// become U+FFFD). Nothing on any failure, an HTTP status of 400 or more included.
std::optional<std::string> get_text(const std::string& url, const Transport& transport = {});
// One GET within bytes_timeout, body up to bytes_limit; the client's error text on failure.
std::expected<std::string, std::string> get_bytes(const std::string& url, const Transport& transport = {});

// Whether `url` answers: get_text over http:// or https://, true when it gave a text.
bool probe(const std::string& url, Transport transport = {});

struct Manifest {
  std::string latest;                       // line 1, empty when there is no line
  std::optional<std::string> installer_url;  // line 2, absent when missing or empty
  std::optional<std::string> sha256;         // line 3, as written
};
// Lines split at LF (a CR before it dropped), each trimmed; lines after the third ignored.
Manifest read_manifest(std::string_view text);

// Orders versions: "a.b.c" gives a·10000 + b·100 + c (wrapping), "a.bbcc" (four digits after
// the dot) the same; anything else gives nothing. Parts are decimal digits with an optional
// leading "+".
std::optional<std::uint64_t> version_key(std::string_view text);

struct UpdateCheckResult {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> installer_url;
  std::optional<std::string> sha256;
};
nlohmann::ordered_json to_json(const UpdateCheckResult& result);

std::expected<UpdateCheckResult, std::string> check_for_update(const std::string& manifest_url,
                                                               std::string_view current_version,
                                                               const Transport& transport = {});

// The address checks made before any download: the address must lie under `folder`, and the
// rest after it, read as a server reads it after percent-decoding, holds no "..", "?", "#",
// "\\", control character, "%" or encoded "/". The refusal's text, or nothing.
std::optional<std::string> refuse_installer_url(const std::string& url, const std::string& folder);

// Checks the address (refuse_installer_url) and the digest's form, downloads, compares the
// digest (ignoring case) and only then stores the body as kInstallerName in the temporary
// folder: written to a new private file and renamed over the name, so that nothing planted
// at that name (a symbolic link) is ever followed.
std::expected<void, std::string> run_update_process(const std::string& url, const std::string& sha256,
                                                    const std::string& folder, const Transport& transport = {});

}  // namespace update

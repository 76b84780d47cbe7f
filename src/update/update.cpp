/*
 * Finds out whether a newer version is published and fetches its installer. check_for_update
 * downloads a short text manifest, splits it into version, installer address and digest, and
 * compares numeric version keys. run_update_process takes such an address and digest, checks both
 * before any download, then compares the body's SHA-256 and stores the file under a fixed name; it
 * does not start the installer. Failures come back as error text or nullopt. Both paths force
 * https, while probe allows plain http because it yields only a yes or no.
 */
#include "update/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "net/https_client.hpp"

#ifndef SORVANTA_UPDATE_HOST
#error "SORVANTA_UPDATE_HOST is set by src/CMakeLists.txt"
#endif

namespace update {
namespace {

auto log() { return logging::get("update"); }

constexpr long kMaxRedirects = 10;

https_client::Options client_options(std::chrono::milliseconds timeout, const Transport& t) {
  https_client::Options o;
  o.timeout = timeout;
  o.max_redirects = kMaxRedirects;
  o.ca_file = t.ca_file;
  o.http11_only = true;
  o.allow_plain_http = t.allow_plain_http;
  return o;
}

// No header of our own: libcurl's name and version as the User-Agent, as its tool sends.
std::vector<std::string> request_headers() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return {std::string("User-Agent: libcurl/") + (info && info->version ? info->version : "")};
}

// Digits only with one optional leading "+", not empty, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot overflow. With value
    // 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The parts are views into the caller's text, which must outlive them. Empty parts are kept:
// "1..2" gives "1", "" and "2", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto i = s.find(at);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return parts;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (text::hex_value(c) < 0) return false;
  return true;
}

// The part of an installer address after the update folder, checked as a server that
// decodes it reads it: no "..", "?", "#", "\\" or control character after the decoding, no
// encoded "/" (the decoding may not add a folder level) and no "%" left after it (a malformed
// escape, or an escaped "%" that a second decoding would turn into one of the others).
bool safe_installer_rest(std::string_view rest) {
  if (rest.empty()) return false;
  const std::string decoded = text::percent_decode(rest);
  // A "%" that survives one decoding is refused too: "%252e" becomes "%2e", which a second
  // decoding would turn into a dot.
  if (decoded.find_first_of("?#\\%") != std::string::npos || decoded.find("..") != std::string::npos) return false;
  // "a%2Fb" decodes to "a/b", one slash against none before, and is refused.
  if (std::ranges::count(decoded, '/') != std::ranges::count(rest, '/')) return false;
  // Without the cast, bytes from 0x80 up could be negative, fall below 0x20 and make UTF-8 file
  // names fail.
  return std::ranges::none_of(decoded, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::starts_with_ascii_ci(a, b);
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Writes `body` to a fresh private file beside `target` and renames it over `target`. The
// rename replaces whatever is at that name (a planted symbolic link is replaced, never
// followed); the temporary file is removed on any failure.
std::expected<void, std::string> store_file(const std::filesystem::path& target, std::string_view body) {
  // mkstemp overwrites the six X in place, so pattern names the real temporary file from here on.
  // It lies in the target's own folder because rename cannot cross file systems.
  std::string pattern = target.string() + ".XXXXXX";
  base::UniqueFd fd(::mkstemp(pattern.data()));
  if (!fd) return std::unexpected(errno_text(errno));
  // The caller's errno arrives as an argument, before unlink can overwrite it.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(pattern.c_str());
    return std::unexpected(errno_text(err));
  };
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd.get(), body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // write may accept fewer bytes than asked, so the next round continues after those already
    // written.
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // release() gives up ownership, so the descriptor is not closed a second time on return, and an
  // error reported by close still counts as a failure.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(pattern.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

std::string folder_address() { return std::string("https://") + SORVANTA_UPDATE_HOST + "/updates/player/"; }

std::string manifest_address() { return folder_address() + std::string(kManifestName); }

// A failed transfer and a status of 400 or above both give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> get_text(const std::string& url, const Transport& transport) {
  https_client::Agent agent(client_options(transport.text_timeout, transport));
  auto reply = agent.get(url, transport.text_limit, request_headers());
  if (!reply || reply->status >= 400) return std::nullopt;
  return text::utf8_lossy(reply->body);
}

std::expected<std::string, std::string> get_bytes(const std::string& url, const Transport& transport) {
  auto options = client_options(transport.bytes_timeout, transport);
  options.allow_plain_http = false;  // downloads are code: https:// only, whatever the caller set
  https_client::Agent agent(options);
  auto reply = agent.get(url, transport.bytes_limit, request_headers());
  if (!reply) return std::unexpected(reply.error().message);
  if (reply->status >= 400) return std::unexpected(fmt::format("HTTP status {}", reply->status));
  return std::move(reply->body);
}

// The transport is taken by value, so allowing plain http here does not reach the caller's
// settings.
bool probe(const std::string& url, Transport transport) {
  transport.allow_plain_http = true;
  return get_text(url, transport).has_value();
}

Manifest read_manifest(std::string_view text) {
  Manifest m;
  if (text.empty()) return m;  // no line at all
  std::vector<std::string_view> lines = split(text, '\n');
  // "a\n" is one line, as a line reader sees it.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  auto line = [&](std::size_t i) -> std::string {
    if (i >= lines.size()) return {};
    std::string_view l = lines[i];
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return std::string(text::trim(l));
  };
  m.latest = line(0);
  if (auto url = line(1); !url.empty()) m.installer_url = std::move(url);
  if (auto digest = line(2); !digest.empty()) m.sha256 = std::move(digest);
  return m;
}

// Both forms give the same key: "1.4.12" is 1 * 10000 + 4 * 100 + 12 = 10412, and so is "1.0412",
// whose four digits split into 04 and 12. Keys follow version order as long as minor and patch
// stay below 100. Other shapes, such as "1.4", have no key.
std::optional<std::uint64_t> version_key(std::string_view version) {
  const auto parts = split(text::trim(version), '.');
  if (parts.size() == 3) {
    auto a = parse_unsigned(parts[0]), b = parse_unsigned(parts[1]), c = parse_unsigned(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    return *a * 10000 + *b * 100 + *c;  // wraps modulo 2^64 by design of the key
  }
  if (parts.size() == 2 && parts[1].size() == 4) {
    for (char ch : parts[1])
      if (ch < '0' || ch > '9') return std::nullopt;
    auto a = parse_unsigned(parts[0]);
    if (!a) return std::nullopt;
    const std::uint64_t minor = static_cast<std::uint64_t>((parts[1][0] - '0') * 10 + (parts[1][1] - '0'));
    const std::uint64_t patch = static_cast<std::uint64_t>((parts[1][2] - '0') * 10 + (parts[1][3] - '0'));
    return *a * 10000 + minor * 100 + patch;
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const UpdateCheckResult& r) {
  nlohmann::ordered_json j;
  j["updateAvailable"] = r.update_available;
  j["currentVersion"] = r.current_version;
  j["latestVersion"] = r.latest_version;
  j["installerUrl"] = r.installer_url ? nlohmann::ordered_json(*r.installer_url) : nlohmann::ordered_json(nullptr);
  j["sha256"] = r.sha256 ? nlohmann::ordered_json(*r.sha256) : nlohmann::ordered_json(nullptr);
  return j;
}

std::expected<UpdateCheckResult, std::string> check_for_update(const std::string& manifest_url,
                                                               std::string_view current_version,
                                                               const Transport& transport) {
  Transport secure = transport;
  secure.allow_plain_http = false;  // the manifest decides what is downloaded
  auto text = get_text(manifest_url, secure);
  if (!text) return std::unexpected(fmt::format("could not fetch update manifest from: {}", manifest_url));
  Manifest m = read_manifest(*text);
  UpdateCheckResult r;
  // An unreadable current version counts as 0, so a readable latest version with a key above 0 is
  // offered. An unreadable latest version is never offered, nor is an equal or older one.
  const std::uint64_t current = version_key(current_version).value_or(0);
  const auto latest = version_key(m.latest);
  r.update_available = latest && current < *latest;
  r.current_version = std::string(current_version);
  r.latest_version = std::move(m.latest);
  r.installer_url = std::move(m.installer_url);
  r.sha256 = std::move(m.sha256);
  return r;
}

// Returns the reason for a refusal, or nullopt when the address is accepted. The folder must end
// in "/", as folder_address() does; without it the prefix test would also accept a sibling such as
// "playerX/".
std::optional<std::string> refuse_installer_url(const std::string& url, const std::string& folder) {
  if (!url.starts_with(folder)) return fmt::format("installer URL outside {} refused", folder);
  if (!safe_installer_rest(std::string_view(url).substr(folder.size()))) return "malformed installer URL refused";
  return std::nullopt;
}

std::expected<void, std::string> run_update_process(const std::string& url, const std::string& sha256,
                                                    const std::string& folder, const Transport& transport) {
  if (auto refused = refuse_installer_url(url, folder)) return std::unexpected(std::move(*refused));
  if (!is_hex64(sha256))
    return std::unexpected(std::string("update manifest carries no valid SHA-256 \u2014 update refused"));

  auto body = get_bytes(url, transport);
  if (!body) return std::unexpected(body.error());
  // The digest is taken from the same bytes in memory that are stored below, so nothing can change
  // between check and write.
  const std::string computed = sha256_hex(*body);
  if (!equal_ascii_ci(computed, sha256))
    return std::unexpected(fmt::format("SHA-256 mismatch! Expected {}, got {}", sha256, computed));

  std::filesystem::path dir = transport.temp_folder;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
  }
  // The name is fixed, so a later run in the same folder replaces the earlier installer.
  auto stored = store_file(dir / kInstallerName, *body);
  if (!stored) return stored;
  log()->info("installer stored in {}", (dir / kInstallerName).string());
  return {};
}

}  // namespace update

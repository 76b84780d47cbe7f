#include "settings/config.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json_util.hpp"
#include "base/log.hpp"

namespace config {

std::mutex WRITE_LOCK;

namespace fs = std::filesystem;

namespace {

// A settings file far larger than any real one is not read at all.
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;
// Settings nest a few levels; anything deeper than this is not ours.
constexpr std::size_t kMaxDepth = 64;

std::string errno_text(int err) { return std::strerror(err); }

// The shared temporary folder: anyone can create entries there, so what we find below it
// must be our own and must not be a symbolic link.
bool in_shared_tmp(const fs::path& p) {
  auto abs = p.is_absolute() ? p : fs::absolute(p);
  auto it = abs.begin();
  if (it == abs.end() || *it != "/") return false;
  ++it;
  return it != abs.end() && *it == "tmp";
}

enum class Trust { ok, missing, foreign };

Trust inspect(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Trust::missing : Trust::foreign;
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return Trust::foreign;
  return Trust::ok;
}

// Every existing folder below /tmp on the way to `dir` (and `dir` itself) is ours.
bool private_chain(const fs::path& dir) {
  auto abs = dir.is_absolute() ? dir : fs::absolute(dir);
  fs::path walk;
  int index = 0;
  for (const auto& part : abs) {
    walk /= part;
    if (index++ < 2) continue;  // "/" and "tmp" belong to the system
    switch (inspect(walk)) {
      case Trust::ok: break;
      case Trust::missing: return true;
      case Trust::foreign: return false;
    }
  }
  return true;
}

// What reading the settings file found. `unusable`: a regular file of ours that holds
// something (too big, unreadable, not JSON, too deep), which a write must not destroy.
struct Read {
  enum class Kind { ok, missing, unusable, untrusted } kind = Kind::missing;
  nlohmann::json value;  // for ok
};

Read unusable() { return {Read::Kind::unusable, {}}; }

Read read_settings(const fs::path& path) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (in_shared_tmp(path)) {
    if (!private_chain(path.parent_path())) return {Read::Kind::untrusted, {}};
    switch (inspect(path)) {
      case Trust::ok: break;
      case Trust::missing: return {Read::Kind::missing, {}};
      case Trust::foreign: return {Read::Kind::untrusted, {}};
    }
    flags |= O_NOFOLLOW;
  }
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {Read::Kind::missing, {}};
    return errno == EACCES || errno == EPERM ? unusable() : Read{Read::Kind::untrusted, {}};
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {Read::Kind::untrusted, {}};
  }
  if (st.st_size == 0) {  // nothing in it to keep
    ::close(fd);
    return {Read::Kind::missing, {}};
  }
  if (st.st_size > kMaxFileBytes) {
    ::close(fd);
    return unusable();
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return unusable();
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxFileBytes)) {
      ::close(fd);
      return unusable();
    }
  }
  ::close(fd);
  auto value = json_util::parse(text, kMaxDepth);
  if (!value) return unusable();
  return {Read::Kind::ok, std::move(*value)};
}

// "20261216T183000Z": the moment a file was set aside, in UTC.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

// Moves an unusable settings file aside as "settings.json.unreadable-<UTC time>" (a number
// added when that name is taken), private, and says where it went. The rename keeps the
// bytes whatever their size; an existing backup is never replaced.
std::expected<fs::path, std::string> keep_aside(const fs::path& path) {
  const std::string base = path.string() + ".unreadable-" + utc_stamp();
  for (int n = 1; n <= 100; ++n) {
    fs::path target = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      ::chmod(target.c_str(), 0600);
      logging::get("config")->warn("the settings file could not be read; it was kept as {}", target.string());
      return target;
    }
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  return std::unexpected(errno_text(EEXIST));
}

// Creates the missing folders of `dir`, each 0700.
std::expected<void, std::string> make_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path walk;
  for (const auto& part : dir) {
    walk /= part;
    if (::mkdir(walk.c_str(), 0700) != 0) {
      int err = errno;
      if (err == EEXIST) {
        struct stat st{};
        if (::stat(walk.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::unexpected(walk.string() + ": " + errno_text(ENOTDIR));
      }
      return std::unexpected(walk.string() + ": " + errno_text(err));
    }
  }
  return {};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, std::string> read_modify_write(const fs::path& path, const Change& change) {
  std::lock_guard lock(WRITE_LOCK);
  auto current = read_settings(path);
  nlohmann::json object = nlohmann::json::object();
  if (current.kind == Read::Kind::ok) {
    if (current.value.is_object()) object = std::move(current.value);
  } else {
    object = default_object();
    // The write would replace a file that still holds the user's keys in a form we cannot
    // read: keep it for them before anything is written over it.
    if (current.kind == Read::Kind::unusable)
      if (auto kept = keep_aside(path); !kept)
        return std::unexpected("failed to keep the unreadable settings file: " + kept.error());
  }
  change(object);
  return save_to(path, object);
}

}  // namespace

fs::path config_dir() {
  // An empty HOME counts as unset: settings never land in whatever the working folder is.
  const char* home = std::getenv("HOME");
  fs::path base = home && *home ? fs::path(home) : fs::path("/tmp");
  return base / "Library" / "Application Support" / "Quorvel" / "Sorvanta" / "Player";
}

fs::path settings_path() { return config_dir() / "settings.json"; }

fs::path temporary_path(const fs::path& settings_file) {
  auto tmp = settings_file;
  tmp.replace_extension("tmp");
  return tmp;
}

nlohmann::json default_object() {
  return {{"autoplayOnOpen", true},
          {"defaultAspectRatio", "auto"},
          {"loopMode", "off"},
          {"audioDeviceId", "default"},
          {"meterMode", "ppm"}};
}

nlohmann::json load() { return load_from(settings_path()); }

nlohmann::json load_from(const fs::path& path) {
  auto read = read_settings(path);
  if (read.kind != Read::Kind::ok) return default_object();
  return std::move(read.value);
}

std::expected<std::string, std::string> serialize(const nlohmann::json& value) {
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> save_to(const fs::path& path, const nlohmann::json& value) {
  const auto dir = path.parent_path();
  const bool shared = in_shared_tmp(path);
  if (shared && !private_chain(dir))
    return std::unexpected("failed to create config dir: " + dir.string() +
                           " is a symbolic link or belongs to another user");
  if (auto made = make_dirs(dir); !made) return std::unexpected("failed to create config dir: " + made.error());
  if (shared && !private_chain(dir))
    return std::unexpected("failed to create config dir: " + dir.string() +
                           " is a symbolic link or belongs to another user");

  auto text = serialize(value);
  if (!text) return std::unexpected("failed to serialize settings: " + text.error());

  const auto tmp = temporary_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("failed to write temporary settings: " + errno_text(errno));
  // The file will hold the Control API token: private, whatever mode an old file had.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, *text) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected("failed to write temporary settings: " + errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected("failed to commit settings file: " + errno_text(errno));
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void merge(nlohmann::json& stored, const nlohmann::json& patch, std::span<const std::string_view> keep) {
  for (const auto& [key, value] : patch.items()) {
    bool kept = false;
    for (auto k : keep) kept = kept || k == key;
    if (!kept) stored[key] = value;
  }
}

Change merge_patch(nlohmann::json patch) {
  return [patch = std::move(patch)](nlohmann::json& object) { merge(object, patch, KEEP_LIST); };
}

Change set_member(std::string key, nlohmann::json value) {
  return [key = std::move(key), value = std::move(value)](nlohmann::json& object) { object[key] = value; };
}

std::expected<void, std::string> update(const Change& change) { return read_modify_write(settings_path(), change); }

std::expected<void, std::string> update_at(const fs::path& path, std::uint64_t volume, bool muted, bool loop) {
  return read_modify_write(path, [&](nlohmann::json& object) {
    object["volume"] = volume;
    object["muted"] = muted;
    object["loop"] = loop;
  });
}

nlohmann::json load_settings() { return load(); }

std::expected<void, std::string> save_settings(const nlohmann::json& settings) {
  if (!settings.is_object()) return std::unexpected(std::string("settings must be a JSON object"));
  return update(merge_patch(settings));
}

}  // namespace config

#pragma once
// The single-instance guard: the first instance listens on a Unix socket in a private folder
// of $XDG_RUNTIME_DIR (else of the temporary folder); a later start connects, hands over its
// arguments and working directory, and ends. Both sides check with SO_PEERCRED that the
// other end belongs to the same user; a socket left behind by a dead instance is replaced.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace shell::single_instance {

struct Handover {
  std::vector<std::string> args;  // the second launch's arguments, program name first
  std::string working_dir;        // empty when unknown
};

inline constexpr std::size_t kMaxMessage = 1u << 20;
// Each connection must deliver its whole message within this time; at most this many are
// read side by side (a newcomer pushes out the one that has waited longest).
inline constexpr std::chrono::seconds kServeDeadline{2};
inline constexpr std::size_t kMaxPending = 16;

// $XDG_RUNTIME_DIR/sorvanta-player, else <temp>/sorvanta-player-<uid>.
std::filesystem::path default_dir();

// Creates `dir` 0700 when missing; refuses a folder that is a symbolic link, belongs to
// another user or is open to others.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// The wire form: one JSON object and a line break; parse refuses anything else.
std::string encode(const Handover& handover);
std::expected<Handover, std::string> decode(std::string_view message);

// Hands `mine` to the instance listening on `socket`. True once it acknowledged; false when
// nobody listens there (no socket, or a stale one); an error for anything else.
std::expected<bool, std::string> hand_over(const std::filesystem::path& socket, const Handover& mine);

// Binds and listens on `socket` (mode 0600 from the start); a stale socket file is removed.
std::expected<int, std::string> bind_listener(const std::filesystem::path& socket);

// Starts the "single-instance" thread that accepts connections on `fd` for the rest of the
// run: peers of another user are refused and logged; the others are read side by side, each
// within kServeDeadline and kMaxMessage, acknowledged, and handed to `on_handover` on that
// thread.
void start_listener(int fd, std::function<void(Handover)> on_handover);

struct HandedOver {};
// The whole claim: the listening socket when this is the first instance, HandedOver when a
// running instance took `mine`.
std::expected<std::variant<int, HandedOver>, std::string> claim(const std::filesystem::path& dir, const Handover& mine);

}  // namespace shell::single_instance

/*
 * Checks offered tokens against the configured one and hands messages to single clients, on state
 * set up in the constructor.
 */
#include "remote/ws_api/inner.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace ws_api {

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Members initialise in declaration order: latest must be declared before base, which takes over
// tree, and token before token_digest, which hashes the member because token_ has been moved from.
Inner::Inner(osc::PlayerControl& control_, std::string token_, const Snapshot& snapshot_, nlohmann::json tree)
    : latest(tree),
      base(std::move(tree)),
      snapshot(snapshot_),
      token(std::move(token_)),
      token_digest(sha256(token)),
      started(std::chrono::steady_clock::now()),
      control(control_) {}

// Comparing digests in constant time does not show how much of an offer agrees. An empty
// configured token matches nothing, not even an empty offer.
bool token_matches(const Inner& inner, std::string_view offered) {
  auto digest = sha256(offered);
  bool same = CRYPTO_memcmp(digest.data(), inner.token_digest.data(), digest.size()) == 0;
  return same && !inner.token.empty();
}

void send_to(Inner& inner, std::uint32_t id, std::string text) {
  auto message = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(inner.clients_mutex);
  // A message for an unknown id is dropped silently. tx runs under clients_mutex, so a slow one
  // holds up other users of it.
  auto it = inner.clients.find(id);
  if (it != inner.clients.end() && it->second.tx) it->second.tx(std::move(message));
}

}  // namespace ws_api

/*
 * Works out which parts of the tree changed and writes them as the update text for a client. The
 * steps build on each other: flatten lists the leaves, changed_leaves drops those equal to a base
 * made by leaf_map, covered picks the ones a client subscribed to, and update_message nests them
 * again. The functions share no state and take no locks.
 */
#include "remote/ws_api/updates.hpp"

#include "remote/ws_api/tree.hpp"

namespace ws_api {
namespace {

void add_node(std::vector<Leaf>& out, const nlohmann::json& tree, const char* key, std::string_view prefix) {
  auto it = tree.find(key);
  if (it == tree.end() || !it->is_object()) return;
  // Goes one level deep only: "_item" and "meter" are single leaves, sent whole when anything
  // inside them changes.
  for (const auto& [name, value] : it->items()) out.emplace_back(std::string(prefix) + "/" + name, value);
}

bool covers(std::string_view subscription, std::string_view path) {
  if (!path.starts_with(subscription)) return false;
  // The next character must be a slash, so "/player" covers "/player/time" but not "/playerx". A
  // subscription that itself ends in a slash would not cover the members below it.
  return path.size() == subscription.size() || path[subscription.size()] == '/';
}

}  // namespace

std::vector<Leaf> flatten(const nlohmann::json& tree) {
  std::vector<Leaf> out;
  if (!tree.is_object()) return out;
  // 7 fader members and 13 player members.
  out.reserve(20);
  add_node(out, tree, "fader", kFaderPrefix);
  add_node(out, tree, "player", kPlayerPrefix);
  return out;
}

// Stricter than the library's ==, which holds 1 and 1.0 equal: here an integer and a float differ,
// at any depth.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  auto integer = [](const nlohmann::json& v) { return v.type() == T::number_integer || v.type() == T::number_unsigned; };
  if (integer(a) && integer(b)) {
    if (a.type() == b.type()) return a == b;
    // One signed, one unsigned: equal only when the signed one is not negative.
    const auto& s = a.type() == T::number_integer ? a : b;
    const auto& u = a.type() == T::number_integer ? b : a;
    auto sv = s.get<std::int64_t>();
    // Without the sign test, -1 would be cast to the largest unsigned value and match it.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Objects iterate in key order, so equal ones line up pair by pair; the size test keeps `ib`
    // in range.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
    return true;
  }
  return a == b;
}

std::unordered_map<std::string, nlohmann::json> leaf_map(std::vector<Leaf> leaves) {
  std::unordered_map<std::string, nlohmann::json> map;
  map.reserve(leaves.size());
  for (auto& [path, value] : leaves) map.emplace(std::move(path), std::move(value));
  return map;
}

// A leaf the base lacks counts as changed; one found only in the base is not reported.
std::vector<Leaf> changed_leaves(std::vector<Leaf> leaves, const std::unordered_map<std::string, nlohmann::json>& base) {
  std::erase_if(leaves, [&](const Leaf& leaf) {
    auto it = base.find(leaf.first);
    return it != base.end() && same_value(it->second, leaf.second);
  });
  return leaves;
}

// The pointers refer into `changed`, which must outlive them unmodified.
std::vector<const Leaf*> covered(const std::vector<Leaf>& changed, const std::vector<std::string>& subscriptions) {
  std::vector<const Leaf*> out;
  for (const auto& leaf : changed) {
    for (const auto& s : subscriptions) {
      if (covers(s, leaf.first)) {
        out.push_back(&leaf);
        // One match is enough, so overlapping subscriptions do not list a leaf twice.
        break;
      }
    }
  }
  return out;
}

// Splits each path at its slashes: "/player/time" becomes a "player" object holding "time", and
// leaves with the same parent share it.
std::string update_message(const std::vector<const Leaf*>& leaves) {
  nlohmann::json payload = nlohmann::json::object();
  for (const Leaf* leaf : leaves) {
    std::string_view rest = leaf->first;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    nlohmann::json* at = &payload;
    for (;;) {
      auto cut = rest.find('/');
      std::string segment(rest.substr(0, cut));
      if (cut == std::string_view::npos) {
        (*at)[segment] = leaf->second;
        break;
      }
      auto& next = (*at)[segment];
      if (!next.is_object()) next = nlohmann::json::object();
      at = &next;
      rest.remove_prefix(cut + 1);
    }
  }
  nlohmann::json message = {{"method", "update"}, {"payload", std::move(payload)}};
  // File names may hold bytes that are not valid UTF-8; dump would throw on them by default, so
  // they are replaced.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ws_api

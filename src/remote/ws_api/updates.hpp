#pragma once
// The change detection behind pushed updates: the tree flattened into leaves, the leaves
// that differ from the base, the part of them one client's subscriptions cover, and the
// update message that nests them by path segment.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ws_api {

using Leaf = std::pair<std::string, nlohmann::json>;

// The members of the fader node, then those of the player node, each under its path prefix
// in key order. A node that is missing or not an object gives nothing.
std::vector<Leaf> flatten(const nlohmann::json& tree);

// Deep equality where an integer and a float are never equal (nlohmann's own == says 1 == 1.0).
bool same_value(const nlohmann::json& a, const nlohmann::json& b);

// The leaves whose path is new or whose value differs from the base's, in their order.
std::vector<Leaf> changed_leaves(std::vector<Leaf> leaves,
                                 const std::unordered_map<std::string, nlohmann::json>& base);
std::unordered_map<std::string, nlohmann::json> leaf_map(std::vector<Leaf> leaves);

// The leaves one subscription list covers (equal to a subscription or below it), once each.
std::vector<const Leaf*> covered(const std::vector<Leaf>& changed, const std::vector<std::string>& subscriptions);

// {"method":"update","payload":{...}} as compact text.
std::string update_message(const std::vector<const Leaf*>& leaves);

}  // namespace ws_api

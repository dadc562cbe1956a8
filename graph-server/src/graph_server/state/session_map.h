#pragma once
// The graph capability tokens bound right now, each to its authority. Keys
// are SHA-256 digests of the tokens compared in constant time, so neither a
// lookup's timing nor the map's memory gives a token away. Tokens live only
// in memory and end with the process.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph_server/state/runtime_authority.h"

namespace vostrek::graph_server {

class SessionMap {
 public:
  using Key = std::array<std::uint8_t, 32>;

  std::optional<RuntimeAuthority> find(std::string_view token) const;
  // Binds or rebinds one token.
  void bind(std::string_view token, const RuntimeAuthority& authority);
  // Drops every token whose authority names the interaction; the count.
  std::size_t drop_interaction(graph::NodeId interaction);
  bool has_interaction(graph::NodeId interaction) const;
  // Every interaction with at least one bound token, in ascending order.
  std::vector<graph::NodeId> interactions() const;
  std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const noexcept;
  };

  // Held for one lookup or update only, never across a wait.
  mutable std::mutex mutex_;
  std::unordered_map<Key, RuntimeAuthority, KeyHash, KeyEqual> sessions_;
  // The keys bound to each interaction, so that minting (which drops the
  // interaction's other tokens) does not scan every live token.
  std::unordered_map<std::int64_t, std::vector<Key>> by_interaction_;
};

}  // namespace vostrek::graph_server

/*
 * Maps token digests to authorities and keeps a second table from each interaction to its digests.
 * Both tables change under one mutex, so they agree whenever it is free. Tokens are hashed before
 * the lock is taken, which keeps the locked part short.
 */
#include "graph_server/state/session_map.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "support/text/digest.h"

namespace vostrek::graph_server {

namespace {

SessionMap::Key key_of(std::string_view token) { return text::sha256(token); }

}  // namespace

// The key is already a uniform digest: its first bytes are the hash.
std::size_t SessionMap::KeyHash::operator()(const Key& key) const noexcept {
  // With an eight-byte size_t this takes the first 8 of the 32 digest bytes; memcpy avoids an
  // unaligned read.
  std::size_t out = 0;
  std::memcpy(&out, key.data(), sizeof out);
  return out;
}

bool SessionMap::KeyEqual::operator()(const Key& a, const Key& b) const noexcept {
  // The result tells only equal (0) from different, not which key is smaller, so it cannot serve
  // as an ordering.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<RuntimeAuthority> SessionMap::find(std::string_view token) const {
  const auto key = key_of(token);
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return std::nullopt;
  // Copied out under the lock, so a later rebinding does not change what the caller holds.
  return found->second;
}

void SessionMap::bind(std::string_view token, const RuntimeAuthority& authority) {
  const auto key = key_of(token);
  std::lock_guard lock(mutex_);
  auto [entry, inserted] = sessions_.try_emplace(key, authority);
  if (!inserted) {
    // Read before the entry is overwritten below, as it is the only direct way back to the list
    // that holds this key.
    const std::int64_t previous = entry->second.interaction.value();
    // Example: a token moved from interaction 7 to 9 leaves the list of 7 and joins that of 9.
    // Rebound to 7 again, it keeps its place and only the authority changes, so no key is listed
    // twice.
    if (previous != authority.interaction.value()) {
      auto& keys = by_interaction_[previous];
      std::erase_if(keys, [&](const Key& k) { return KeyEqual{}(k, key); });
      // An empty list must go, because `has_interaction` and `interactions` take the mere entry as
      // proof of a bound token.
      if (keys.empty()) by_interaction_.erase(previous);
      by_interaction_[authority.interaction.value()].push_back(key);
    }
    entry->second = authority;
    return;
  }
  by_interaction_[authority.interaction.value()].push_back(key);
}

std::size_t SessionMap::drop_interaction(graph::NodeId interaction) {
  std::lock_guard lock(mutex_);
  auto found = by_interaction_.find(interaction.value());
  if (found == by_interaction_.end()) return 0;
  std::size_t dropped = 0;
  for (const Key& key : found->second) dropped += sessions_.erase(key);
  by_interaction_.erase(found);
  return dropped;
}

bool SessionMap::has_interaction(graph::NodeId interaction) const {
  std::lock_guard lock(mutex_);
  return by_interaction_.contains(interaction.value());
}

std::vector<graph::NodeId> SessionMap::interactions() const {
  std::vector<graph::NodeId> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(by_interaction_.size());
    for (const auto& [interaction, keys] : by_interaction_) out.push_back(graph::NodeId::unchecked(interaction));
  }
  // The hash map has no useful order; sorting the private copy needs no lock.
  std::sort(out.begin(), out.end(), [](graph::NodeId a, graph::NodeId b) { return a.value() < b.value(); });
  return out;
}

std::size_t SessionMap::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace vostrek::graph_server

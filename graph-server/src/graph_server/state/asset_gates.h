#pragma once
// Per-interaction asset gates: every write that touches an interaction's
// visual assets, and every change of its authority, holds the interaction's
// gate, so they never overlap for one interaction while different
// interactions run in parallel.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "graph/model/ids.h"
#include "support/async/mutex.h"

namespace vostrek::graph_server {

struct ServerState;

// One interaction's gate. `generation` is the interaction's asset
// generation as the visual-assets service last reported it; it and
// `unfinalized_keys` are only touched while `mutex` is held.
struct AssetGate {
  async::AsyncMutex mutex;
  std::uint64_t generation = 1;
  // Operation keys of ending transitions that committed while their
  // finalize-revoke failed: a repeat of one fences it again, while a repeat
  // of any other committed key only reads its answer back.
  std::set<std::string> unfinalized_keys;
};

class AssetGates {
 public:
  // The interaction's gate, created at generation 1 on first use.
  std::shared_ptr<AssetGate> gate(graph::NodeId interaction);
  // Drops the interaction's gate: its next use starts at generation 1.
  // Holders of the old gate keep it until they let go.
  void forget(graph::NodeId interaction);

 private:
  std::mutex mutex_;  // held for one lookup or insertion only
  std::unordered_map<std::int64_t, std::shared_ptr<AssetGate>> gates_;
};

// The interaction's gate; the caller awaits its lock and holds it while its
// work touches the interaction's assets. A std::mutex cannot be left broken
// by a failed holder, so the "gate lock poisoned" refusal has no way to
// arise and this cannot fail.
std::shared_ptr<AssetGate> completion_asset_gate(const ServerState& state, graph::NodeId interaction);

}  // namespace vostrek::graph_server

#pragma once
// The registered visual-assets service, and the lock that serialises its
// replacement with capability mints: plain state every copy of the server
// state shares.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "support/async/mutex.h"

namespace vostrek::graph_server {

// The registered visual-assets service.
struct VisualAssetsBridge {
  std::string url;  // without trailing "/"
  std::string token;
  std::uint64_t generation = 0;
};

struct BridgeSlot {
  std::mutex mutex;  // held for a copy in or out only
  std::optional<VisualAssetsBridge> bridge;
};

struct VisualAssetsHandoffPhase {
  bool recovery_required = false;
  // A hand-off not yet completed has cut over some interaction's authority:
  // from then on no pause of a hand-off is lifted until one completes.
  bool authority_moved = false;
};

// Serialises replacements of the visual-assets service with capability
// mints; `phase` is only touched while `mutex` is held.
struct HandoffLock {
  async::AsyncMutex mutex;
  VisualAssetsHandoffPhase phase;
};

}  // namespace vostrek::graph_server

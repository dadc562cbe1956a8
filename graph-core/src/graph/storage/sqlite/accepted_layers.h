#pragma once
// Accepted layers read ahead for many readers at once: a few passes over
// whole tables instead of some eight statements per layer, for reads that
// resolve every published closure of the store in one transaction. A layer
// resolves from memory only where each of its parts is plainly what an
// accepted-only resolution would find; anything else (missing, out of
// scope, not accepted, not decodable) goes to layers::resolve on the same
// transaction, which gives the same answer or the same refusal.
#include <cstddef>
#include <memory>
#include <optional>

#include "graph/error.h"
#include "graph/model/action.h"
#include "graph/model/ids.h"
#include "graph/model/layer.h"
#include "graph/storage/sqlite/values.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::storage {

class AcceptedLayers {
 public:
  // Reads on the caller's read transaction and writes nothing. When a pass
  // fails, nothing is kept ahead and every layer resolves alone.
  [[nodiscard]] static AcceptedLayers read(sqlite::Session& session);

  AcceptedLayers(AcceptedLayers&&) noexcept;
  AcceptedLayers& operator=(AcceptedLayers&&) noexcept;
  ~AcceptedLayers();

  // layers::resolve(session, reader, layer_id, true), from memory where it can.
  [[nodiscard]] GraphResult<ResolvedLayer> resolve(sqlite::Session& session, const ReaderScope& reader,
                                                   LayerId layer_id);

  // nodes::record(session, node)'s node, from memory where it can: an
  // accepted node (interaction nodes are) read ahead.
  [[nodiscard]] GraphResult<std::optional<GraphNode>> node(sqlite::Session& session, NodeId node);

  // actions::record(session, reader, action)'s action, from memory where
  // it can: an action presented in an accepted layer or a completion's
  // root action, read ahead.
  [[nodiscard]] GraphResult<std::optional<GraphAction>> action(sqlite::Session& session, const ReaderScope& reader,
                                                               ActionId action);

  // Resolutions answered from memory and by layers::resolve so far.
  [[nodiscard]] std::size_t resolved_ahead() const noexcept;
  [[nodiscard]] std::size_t resolved_alone() const noexcept;

 private:
  struct Tables;
  explicit AcceptedLayers(std::unique_ptr<Tables> tables);
  std::unique_ptr<Tables> tables_;
  std::size_t ahead_ = 0;
  std::size_t alone_ = 0;
};

}  // namespace vostrek::graph::storage

#pragma once
// The scope in which every read and write for one interaction runs, and the
// checks of the completion authority that a graph capability carries.
#include <cstdint>
#include <optional>
#include <string>

#include "graph/error.h"
#include "graph/model/ids.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::storage {
struct ReaderScope;
}

namespace vostrek::graph {

struct ReadEntitlement {
  std::string text;    // "project:<id>" or "thread:<id>"
  std::string digest;  // "sha256:" + hex of the text
};

// A plain value, copied freely. Built only for an accepted top-level
// user-interaction node; only a writer serving a graph capability sets the
// epoch.
struct InteractionScope {
  std::optional<ProjectId> project;
  std::optional<std::uint64_t> authority_epoch;
  ThreadId thread;
  NodeId root;
  bool imported = false;

  // The store keeps its own plain scope type (it sits below this layer);
  // these two are the only translation between them.
  static InteractionScope from_reader_scope(const storage::ReaderScope& reader,
                                            std::optional<std::uint64_t> authority_epoch = std::nullopt);
  storage::ReaderScope reader_scope() const;

  // The scope of an interaction node as `nodes::interaction_scope` reads
  // it (same refusal), with no authority epoch.
  [[nodiscard]] static GraphResult<InteractionScope> read(sqlite::Session& connection, NodeId interaction);

  ReadEntitlement read_entitlement() const;

  // Forbidden "complete must receive the graph writer's root node" for any
  // other node.
  [[nodiscard]] GraphResult<void> require_root(NodeId node) const;

  // The checks run their statements on the caller's connection or open
  // transaction, so that the check and the operation it guards see one
  // snapshot. They block: call them inside the caller's blocking phase.
  //
  // Current generation, author eligible, unchanged entitlement and a running
  // completion; the completion contract is read first, for every scope.
  [[nodiscard]] GraphResult<void> require_active_authority(sqlite::Session& connection) const;
  // The same without the lifecycle condition and without the contract read.
  [[nodiscard]] GraphResult<void> require_generation_authority(sqlite::Session& connection) const;

  friend bool operator==(const InteractionScope&, const InteractionScope&) = default;
};

}  // namespace vostrek::graph

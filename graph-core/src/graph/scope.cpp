/*
 * Carries an interaction's identity between the store's reader scope and this layer, and checks
 * that a graph capability may still act for it. Both authority checks end in one store query that
 * compares root, epoch and entitlement; they differ in whether the completion must still be
 * active. The entitlement is derived from the scope's own project or thread at each check. A scope
 * without an epoch skips that query, but the active check still reads the completion contract
 * first.
 */
#include "graph/scope.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "graph/storage/sqlite/authorities.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"
#include "support/text/digest.h"

namespace vostrek::graph {

namespace {

constexpr std::string_view epoch_label = "authority epoch";
constexpr std::string_view expired_code = "authority_generation_expired";

// Precondition: the scope has an epoch, since it is dereferenced unchecked; both callers return
// early without one. A store failure passes through as its own error, while a clean "no" becomes a
// validation error carrying the caller's refusal text.
GraphResult<void> check_authority(const InteractionScope& scope, sqlite::Session& connection, bool active,
                                  std::string_view refusal) {
  auto entitlement = scope.read_entitlement();
  // Epochs are unsigned; SQLite stores signed integers.
  auto epoch = storage::currents::as_i64(*scope.authority_epoch, epoch_label);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  auto held = storage::authorities::holds(connection, scope.root, *epoch, entitlement.text, entitlement.digest, active);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::unexpected(GraphError::validation(expired_code, "authority", refusal));
  return {};
}

}  // namespace

InteractionScope InteractionScope::from_reader_scope(const storage::ReaderScope& reader,
                                                     std::optional<std::uint64_t> authority_epoch) {
  return InteractionScope{.project = reader.project,
                          .authority_epoch = authority_epoch,
                          .thread = reader.thread,
                          .root = reader.interaction,
                          .imported = reader.imported};
}

storage::ReaderScope InteractionScope::reader_scope() const {
  // The epoch has no place in the store's type, so a scope sent through it and back loses the
  // epoch unless it is passed to from_reader_scope again.
  return storage::ReaderScope{.project = project, .thread = thread, .interaction = root, .imported = imported};
}

GraphResult<InteractionScope> InteractionScope::read(sqlite::Session& connection, NodeId interaction) {
  auto reader = storage::nodes::interaction_scope(connection, interaction);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // Without an epoch, such a scope passes require_generation_authority without a query.
  return from_reader_scope(*reader);
}

ReadEntitlement InteractionScope::read_entitlement() const {
  ReadEntitlement entitlement;
  // The project wins when present: project 7 with thread 3 gives "project:7", and thread 3 alone
  // gives "thread:3". The digest covers this text, so it must be computed after it.
  entitlement.text = project ? fmt::format("project:{}", project->value()) : fmt::format("thread:{}", thread.value());
  entitlement.digest = text::sha256_digest("sha256:", entitlement.text);
  return entitlement;
}

GraphResult<void> InteractionScope::require_root(NodeId node) const {
  if (node != root) return std::unexpected(GraphError::forbidden("complete must receive the graph writer's root node"));
  return {};
}

GraphResult<void> InteractionScope::require_active_authority(sqlite::Session& connection) const {
  // Every scope, trusted control included: a sealed completion whose stored
  // input no longer matches its contract must not be worked on at all.
  auto contract = storage::contracts::read(connection, root);
  // Only the success of the read matters here; the contract itself is not used. This test must
  // stay ahead of the epoch test, or scopes without an epoch would skip it.
  if (!contract) return std::unexpected(std::move(contract.error()));
  if (!authority_epoch) return {};
  return check_authority(*this, connection, true, "This completion broker generation is expired or terminal.");
}

GraphResult<void> InteractionScope::require_generation_authority(sqlite::Session& connection) const {
  if (!authority_epoch) return {};
  return check_authority(*this, connection, false, "This completion broker generation is expired.");
}

}  // namespace vostrek::graph

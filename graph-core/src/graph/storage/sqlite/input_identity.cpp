/*
 * Reads back the identity and digest stored on a node, as one pair or as nothing. The row is
 * fetched by node id and its two nullable columns are then judged together, so a caller never
 * receives one without the other.
 */
#include "graph/storage/sqlite/input_identity.h"

#include <fmt/format.h>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage {

std::expected<InputIdentityRow, sqlite::SqliteError> InputIdentityRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(InputIdentityRow{.input_identity = in.get<std::optional<std::string>>("input_identity"),
                                    .input_digest = in.get<std::optional<std::string>>("input_digest")});
}

GraphResult<std::optional<InputIdentity>> nodes::input_identity(sqlite::Session& session, NodeId id) {
  auto row = fetch_optional_row<InputIdentityRow>(session, "SELECT input_identity,input_digest FROM nodes WHERE id=?1",
                                                  id.value());
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing node is an error, unlike a node that has neither value.
  if (!*row) return std::unexpected(GraphError::not_found(fmt::format("interaction node {}", id.value())));
  auto& stored = **row;
  // Both columns null has to be settled first, because the test below would also match it and
  // report a partial pair.
  if (!stored.input_identity && !stored.input_digest) return std::optional<InputIdentity>{};
  // The store's triggers keep the two together; a row that escaped them is
  // not answered as if it had an identity.
  if (!stored.input_identity || !stored.input_digest) {
    return std::unexpected(GraphError::internal("interaction input identity is partially populated"));
  }
  return std::optional<InputIdentity>(
      InputIdentity{.identity = std::move(*stored.input_identity), .digest = std::move(*stored.input_digest)});
}

}  // namespace vostrek::graph::storage

#pragma once
// The input identity and digest an interaction node was created under
// (`nodes.input_identity`, `nodes.input_digest`), as the control side reads
// them back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

struct InputIdentityRow {
  std::optional<std::string> input_identity;
  std::optional<std::string> input_digest;

  [[nodiscard]] static std::expected<InputIdentityRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

struct InputIdentity {
  std::string identity;
  std::string digest;

  friend bool operator==(const InputIdentity&, const InputIdentity&) = default;
};

namespace nodes {
// Any node by id. NotFound "interaction node <id>" without a row; none when
// both columns are null; Internal "interaction input identity is partially
// populated" when only one is.
[[nodiscard]] GraphResult<std::optional<InputIdentity>> input_identity(sqlite::Session& session, NodeId id);
}  // namespace nodes

}  // namespace vostrek::graph::storage

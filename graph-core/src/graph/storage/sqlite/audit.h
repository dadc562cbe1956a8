#pragma once
// Checks run on the graph store at every open, after the migrations: a
// store that fails one is not opened.
#include "graph/error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::storage::audit {

// SQLite's foreign-key check over the whole database; its first finding is
// Internal "graph migration left an invalid foreign key: table=… row=…
// parent=… constraint=…".
[[nodiscard]] GraphResult<void> check_foreign_keys(sqlite::Session& session);

// Recomputes every stored "sha256:v1:" interaction input digest (prefix in
// any case) from the stored message text and accepted contexts; a mismatch
// is Internal "stored interaction input does not match its durable digest".
[[nodiscard]] GraphResult<void> legacy_interaction_input_digests(sqlite::Session& session);

}  // namespace vostrek::graph::storage::audit

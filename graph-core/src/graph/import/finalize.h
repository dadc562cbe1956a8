#pragma once
// Finalising a staged imported conversation: one write transaction turns
// every staged turn into accepted, read-only graph content of the import's
// thread, publishes the new completions to the search index and commits;
// on any failure nothing of it remains. The receipt is kept with the import,
// so finalising it again answers the same receipt and writes nothing.
#include <functional>
#include <string_view>

#include "graph/error.h"
#include "graph/model/imported.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::graph {

class GraphDatabase;

namespace import {

// For tests only.
struct FinalizeOptions {
  // Runs on the blocking pool after every row is written, just before the
  // search publication and the commit; an error fails the finalisation.
  std::function<GraphResult<void>()> before_commit;
};

[[nodiscard]] vostrek::async::Awaitable<GraphResult<ImportedConversationReceipt>> finalize_imported_conversation(
    const GraphDatabase& database, std::string_view import_id, FinalizeOptions options = FinalizeOptions());

}  // namespace import
}  // namespace vostrek::graph

#pragma once
// The inert invocations of an imported thread, each resolved to the rows
// that finalising its import created for its source. Reads only, each
// statement on its own on pooled connections, without a transaction or a
// lock: a finalisation or removal running at the same time may be seen
// half way.
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/imported.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {

class GraphDatabase;

namespace import {

// Row ids as stored; none where a source member did not resolve.
struct ImportedInvocationPresentation {
  nlohmann::json invocation_id;  // the stored element's "id", null without one
  std::optional<std::int64_t> presenting_layer_id;
  std::optional<std::int64_t> source_action_id;
  std::optional<std::int64_t> source_interaction_node_id;
  std::optional<std::int64_t> source_node_id;

  friend bool operator==(const ImportedInvocationPresentation&, const ImportedInvocationPresentation&) = default;
};

// One per stored invocation, in stored order; empty without an import. A
// stored list or turn that no longer reads is Internal, even when there is
// nothing to resolve.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<ImportedInvocationPresentation>>>
imported_invocation_presentations(const GraphDatabase& database, ThreadId thread);

// Resolves one stored invocation against the thread and its staged turns.
[[nodiscard]] GraphResult<ImportedInvocationPresentation> imported_invocation_evidence(
    sqlite::Session& connection, ThreadId thread, const std::vector<ImportedTurn>& turns,
    const nlohmann::json& invocation);

// Members sorted by name, as the route answers it.
nlohmann::json presentation_value(const ImportedInvocationPresentation& presentation);

}  // namespace import
}  // namespace vostrek::graph

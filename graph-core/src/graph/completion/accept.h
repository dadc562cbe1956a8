#pragma once
// Acceptance of a completion plan and its search publication, on the open
// write transaction of a transition that holds the target's write order and
// the publication guard. The order of the two stores: every SQLite write of
// the transition, then the index write and its commit, then the SQLite
// commit, then the confirmation to the index.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/accepted_graph.h"
#include "graph/search_deadline.h"
#include "graph/search_index.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {

class GraphDatabase;
struct InteractionScope;

namespace completion {

class CompletionPlan;

// Publications in order, each with the targets it is indexed under.
using PublicationSet = std::vector<std::pair<AcceptedGraphPublication, std::vector<SearchTarget>>>;

// The search target of a scope: its project when it has one, else its thread.
SearchTarget search_target_of(const InteractionScope& scope);

// Every search-index call of a transition shares the transition's expiry.
template <class T>
[[nodiscard]] boost::asio::awaitable<GraphResult<T>> deadline(SearchDeadline expiry,
                                                              boost::asio::awaitable<GraphResult<T>> call) {
  return search_call_within<T>(expiry, std::move(call));
}

namespace accept {

// Promotes the plan's records to accepted (the first accepting revision
// stays) and writes the action order of each accepted plan layer.
[[nodiscard]] GraphResult<void> publish(std::optional<std::uint64_t> revision, sqlite::Session& transaction,
                                        const InteractionScope& scope, const CompletionPlan& plan);

// After publish, for a return: places the attached navigation, applies the
// staged presentations, resolves the lease and records the root action.
[[nodiscard]] GraphResult<void> finalize(sqlite::Session& transaction, const InteractionScope& scope,
                                         const CompletionPlan& plan);

}  // namespace accept

// The transitioning completion's publication first, then those of other
// completions of the same target whose published current shows a layer the
// transition changed (a converted invoke, attached navigation).
[[nodiscard]] GraphResult<PublicationSet> publication_set(sqlite::Session& transaction, const InteractionScope& scope,
                                                          AcceptedGraphPublication own);

// "sha256:" + hex of the compact JSON of [[publication, [target...]], ...].
[[nodiscard]] GraphResult<std::string> publication_identity(const PublicationSet& set);

// What one index write holds: publications applied, or withdrawn.
using IndexWriteFill = std::function<boost::asio::awaitable<GraphResult<void>>(SearchIndexWrite&)>;

// Opens the target's index write at its next revision (one above the larger
// of the revision SQLite recorded and the index's own), fills it, announces
// the coming commit under `identity`, commits it and records the committed
// revision inside the open transaction; a refused fill or announcement rolls
// the index write back. Every index call is bounded by `expiry`.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> write_index_and_record(
    SearchTarget target, std::string identity, SearchDeadline expiry, const GraphDatabase& database,
    sqlite::Session& transaction, IndexWriteFill fill);

// Writes the set into the index at the next revision of the target and
// records the committed revision in SQLite, inside the open transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> index_and_record(SearchTarget target, PublicationSet set,
                                                                         SearchDeadline expiry,
                                                                         const GraphDatabase& database,
                                                                         sqlite::Session& transaction);

// For a replay: whether the target's unconfirmed canonical commit agrees
// with SQLite (true: the caller confirms it); false when none is pending;
// Internal "search publication is awaiting canonical reconciliation" when
// the two revisions differ. The index's revision is awaited within the
// transition's expiry like every other index call of it.
[[nodiscard]] boost::asio::awaitable<GraphResult<bool>> canonical_publication_matches(SearchTarget target,
                                                                                      SearchDeadline expiry,
                                                                                      const GraphDatabase& database,
                                                                                      sqlite::Session& transaction);

}  // namespace completion
}  // namespace vostrek::graph

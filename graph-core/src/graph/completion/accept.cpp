/*
 * Moves a completion's planned records into the accepted graph and brings the search index in
 * step, inside a SQLite transaction that the caller opened. The accept functions write the graph
 * rows; publication_set then reads from the same transaction what the index has to show, and
 * index_and_record hands it over. The index commits on its own, before the caller's transaction
 * ends, so the two stores can part. Revision numbers kept on both sides, and a mark set before the
 * index commits, let canonical_publication_matches tell whether they did. Nothing here commits or
 * rolls back SQLite: after an error the caller must undo the rows already written.
 */
#include "graph/completion/accept.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_set>
#include <variant>

#include "graph/completion/output.h"
#include "graph/completion/plan.h"
#include "graph/completion/publication.h"
#include "graph/database.h"
#include "graph/model/permission.h"
#include "graph/permissions.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/acceptance.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/completion_outputs.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/permissions.h"
#include "graph/storage/sqlite/search_index.h"
#include "support/async/blocking_pool.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph::completion {

namespace {

// A missing description grants nothing, like a disabled one.
GraphResult<bool> permissions_enabled(sqlite::Session& transaction, NodeId interaction) {
  auto description = storage::permissions::read(transaction, interaction);
  if (!description) return std::unexpected(std::move(description.error()));
  if (!*description) return false;
  return std::visit([](const auto& listed) { return listed.enabled; }, **description);
}

// Stops at the first record that fails and leaves the earlier promotions in the transaction. An
// empty revision is passed on as it is, for promotions that carry none.
GraphResult<void> promote_records(std::optional<std::int64_t> revision, sqlite::Session& transaction, NodeId owner,
                                  const CompletionPlan& plan) {
  for (LayerId id : plan.layers) {
    if (auto done = storage::acceptance::promote_layer(transaction, id, owner, revision); !done) return done;
  }
  for (NodeId id : plan.nodes) {
    if (auto done = storage::acceptance::promote_node(transaction, id, owner, revision); !done) return done;
  }
  for (EdgeId id : plan.edges) {
    if (auto done = storage::acceptance::promote_edge(transaction, id, owner, revision); !done) return done;
  }
  for (ActionId id : plan.actions) {
    if (auto done = storage::acceptance::promote_action(transaction, id, owner, revision); !done) return done;
  }
  return {};
}

// True when a layer of the publication holds the converted action or one of the given nodes.
// Without a converted action only the nodes count.
bool shows_change(const AcceptedGraphPublication& publication, const std::optional<ActionId>& converted,
                  const std::unordered_set<NodeId>& nodes) {
  return std::ranges::any_of(publication.layers, [&](const ResolvedLayer& layer) {
    const bool shows_action = converted && std::ranges::any_of(layer.actions, [&](const GraphAction& action) {
                                return action.id == *converted;
                              });
    return shows_action ||
           std::ranges::any_of(layer.nodes, [&](const GraphNode& node) { return nodes.contains(node.id); });
  });
}

// Writes an object with one key, the target's kind, so that a project and a thread with the same
// id give different text.
void write_target(json::Writer& out, const SearchTarget& target) {
  out.begin_object();
  out.key(target.kind_text());
  out.write_i64(target.id());
  out.end_object();
}

}  // namespace

// The project wins when there is one, so all threads of a project share one index target; a thread
// outside a project is its own.
SearchTarget search_target_of(const InteractionScope& scope) {
  if (scope.project) return SearchTarget::project(*scope.project);
  return SearchTarget::thread(scope.thread);
}

namespace accept {

GraphResult<void> publish(std::optional<std::uint64_t> revision, sqlite::Session& transaction,
                          const InteractionScope& scope, const CompletionPlan& plan) {
  std::optional<std::int64_t> stored_revision;
  if (revision) {
    // SQLite integers are signed 64-bit, so a value above 9223372036854775807 would turn negative
    // in the cast. The check comes before the first write.
    if (*revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(GraphError::internal("completion revision exceeds SQLite range"));
    }
    stored_revision = static_cast<std::int64_t>(*revision);
  }
  // Promotion comes first because the query below looks for accepted invokes, and those of this
  // plan become accepted only here.
  if (auto promoted = promote_records(stored_revision, transaction, scope.root, plan); !promoted) return promoted;

  auto enabled = permissions_enabled(transaction, scope.root);
  if (!enabled) return std::unexpected(std::move(enabled.error()));

  // Layers in id order, so that the rows come out the same on every run.
  std::vector<LayerId> layers;
  layers.reserve(plan.layer_actions.size());
  for (const auto& [layer, order] : plan.layer_actions) layers.push_back(layer);
  std::ranges::sort(layers);
  for (LayerId layer : layers) {
    // A copy, since invokes may be appended and the plan must stay as it was.
    std::vector<ActionId> order = plan.layer_actions.at(layer);
    if (*enabled) {
      // Under an enabled description the layer also shows the interaction's
      // own accepted invokes on its nodes, after what it lists itself.
      auto invokes = storage::actions::accepted_owned_invokes_in_layer(transaction, layer, scope.root);
      if (!invokes) return std::unexpected(std::move(invokes.error()));
      for (ActionId invoke : *invokes) {
        // Only invokes of this plan are added, and none twice. If the layer lists A, B and the
        // query gives B, C, both in the plan, the order becomes A, B, C at positions 0, 1, 2.
        if (plan.actions.contains(invoke) && std::ranges::find(order, invoke) == order.end()) order.push_back(invoke);
      }
    }
    for (std::size_t position = 0; position < order.size(); ++position) {
      auto placed = storage::acceptance::place_layer_action(transaction, layer, order[position],
                                                            static_cast<std::int64_t>(position), scope.root);
      if (!placed) return placed;
    }
  }
  return {};
}

// Settles what hangs on the completion and writes its output row last, so the row is reached only
// when the steps before it succeeded.
GraphResult<void> finalize(sqlite::Session& transaction, const InteractionScope& scope, const CompletionPlan& plan) {
  if (auto attached = storage::attached_navigation::publish(transaction, scope.reader_scope()); !attached) {
    return attached;
  }
  if (plan.lease) {
    auto convert = permissions_enabled(transaction, scope.root);
    if (!convert) return std::unexpected(std::move(convert.error()));
    // Authorization is asked for only when the lease will be converted. With permissions disabled
    // or not described, the leased invoke is still resolved, but with the convert flag false.
    if (*convert) {
      auto authorized = authorize_permission(transaction, scope, InvokeResolve{plan.lease->action});
      if (!authorized) return authorized;
    }
    auto resolved = storage::actions::resolve_leased_invoke(transaction, plan.lease->action, scope.root,
                                                            plan.current_layer, *convert);
    if (!resolved) return resolved;
  }
  if (!plan.root_action_record)
    return std::unexpected(GraphError::internal("terminal completion plan has no root action"));
  return storage::completion_outputs::insert(transaction, scope.root, plan.root_action_record->id);
}

}  // namespace accept

// Collects the completion's own publication, placed first, and those of other completions whose
// published current shows something this one changed: an action it converted or a node with
// attached navigation. They are read in the same transaction, so they include its uncommitted
// rows.
GraphResult<PublicationSet> publication_set(sqlite::Session& transaction, const InteractionScope& scope,
                                            AcceptedGraphPublication own) {
  PublicationSet set;
  set.emplace_back(std::move(own), publication_targets(scope.project, scope.thread));

  auto converted = storage::actions::converted_by(transaction, scope.root);
  if (!converted) return std::unexpected(std::move(converted.error()));
  auto attached = storage::attached_navigation::accepted_nodes(transaction, scope.root);
  if (!attached) return std::unexpected(std::move(attached.error()));
  // With no converted action and no attached nodes, no other current can be affected, and the
  // search for them is spared.
  if (!*converted && attached->empty()) return set;

  auto currents = storage::currents::published_currents_for_changes(transaction, *converted, *attached);
  if (!currents) return std::unexpected(std::move(currents.error()));
  const SearchTarget target = search_target_of(scope);
  const std::unordered_set<NodeId> nodes(attached->begin(), attached->end());
  for (const storage::PublishedCurrent& current : *currents) {
    // The completion's own publication is already at the front of the set; taking it again would
    // index it twice.
    if (current.completion == scope.root) continue;
    auto other = InteractionScope::read(transaction, current.completion);
    if (!other) return std::unexpected(std::move(other.error()));
    // Another target's index is written by that target's own writes.
    if (search_target_of(*other) != target) continue;
    auto output = read_output_on(transaction, *other);
    if (!output) return std::unexpected(std::move(output.error()));
    std::optional<GraphAction> root_action;
    // The output may be missing, and the publication is then read without a root action.
    if (*output) root_action = (*output)->root_action;
    auto publication = read_accepted_publication_on(std::move(root_action), transaction, *other, current.current_layer);
    if (!publication) return std::unexpected(std::move(publication.error()));
    // The query gives candidates; only a publication whose resolved layers really show the change
    // is kept.
    if (!shows_change(*publication, *converted, nodes)) continue;
    set.emplace_back(std::move(*publication), publication_targets(other->project, other->thread));
  }
  return set;
}

// Digests the set as a JSON array of pairs, each a publication and its targets. Order counts: the
// same entries in another order give another identity.
GraphResult<std::string> publication_identity(const PublicationSet& set) {
  std::string text;
  json::Writer out(text);
  out.begin_array();
  for (const auto& [publication, targets] : set) {
    out.begin_array();
    json::write(out, publication);
    out.begin_array();
    for (const SearchTarget& target : targets) write_target(out, target);
    out.end_array();
    out.end_array();
  }
  out.end_array();
  return text::sha256_digest("sha256:", text);
}

// Writes the index first and records its revision in SQLite second. The references to the database
// and the transaction are used after suspensions, so both must outlive the awaited call.
boost::asio::awaitable<GraphResult<void>> write_index_and_record(SearchTarget target, std::string identity,
                                                                 SearchDeadline expiry, const GraphDatabase& database,
                                                                 sqlite::Session& transaction, IndexWriteFill fill) {
  const std::shared_ptr<SearchIndex> index = database.search_index();
  const storage::SqliteGraphStore store = database.store();
  const storage::StoredSearchTarget stored = to_stored(target);

  auto read_recorded = [&] { return storage::search_index::revision(transaction, stored); };
  auto recorded = co_await async::blocking(store.blocking(), read_recorded);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  VOSTREK_CO_TRY(indexed, deadline(expiry, index->revision(target)));

  // Either side may be ahead, for instance the index after a SQLite rollback. With 4 recorded and
  // 6 in the index the next is 7, so no number is used again; with neither present it is 1.
  const SearchIndexRevision latest = std::max(recorded->value_or(0), indexed->value_or(0));
  if (latest == std::numeric_limits<SearchIndexRevision>::max()) {
    co_return std::unexpected(GraphError::internal("search index revision overflow"));
  }
  const SearchIndexRevision next = latest + 1;

  VOSTREK_CO_TRY(write, deadline(expiry, index->begin_until(target, next, expiry)));

  std::optional<GraphError> refused;
  // The fill gets no deadline here, so it must put one on its own calls, as the one from
  // index_and_record does.
  auto filled = co_await fill(**write);
  if (!filled) refused = std::move(filled.error());
  if (!refused) {
    // The mark must be set before the index commits. From then until the caller's transaction
    // ends, the index may hold a revision that SQLite does not, and a later check needs to know
    // that. Nothing in this function clears the mark.
    if (auto marked = index->canonical_commit_unknown(target, identity); !marked) refused = std::move(marked.error());
  }
  if (refused) {
    // The index must not keep a write SQLite will not hold; a failed
    // rollback leaves the dropped write to undo itself.
    auto rollback_call = deadline(expiry, (*write)->rollback());
    // The result is ignored so that the caller gets the error that caused the refusal, not one
    // from the clean-up.
    [[maybe_unused]] auto rolled_back = co_await std::move(rollback_call);
    co_return std::unexpected(std::move(*refused));
  }

  VOSTREK_CO_TRY(committed, deadline(expiry, (*write)->commit()));

  // Records the revision the index reports for its commit, not the one asked for, so the two can
  // be compared for equality later.
  const SearchIndexRevision committed_revision = *committed;
  auto record = [&] { return storage::search_index::record_revision(transaction, stored, committed_revision); };
  co_return co_await async::blocking(store.blocking(), record);
}

boost::asio::awaitable<GraphResult<void>> index_and_record(SearchTarget target, PublicationSet set,
                                                           SearchDeadline expiry, const GraphDatabase& database,
                                                           sqlite::Session& transaction) {
  // Must come before the fill runs, because the fill moves the publications out of the set and the
  // digest needs them whole.
  auto identity = publication_identity(set);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  // The fill refers to the set in this coroutine's frame, which lives until the await below ends.
  // It empties the set and so can run only once.
  IndexWriteFill fill = [&set, expiry](SearchIndexWrite& write) -> boost::asio::awaitable<GraphResult<void>> {
    for (auto& [publication, targets] : set) {
      VOSTREK_CO_TRY(applied, deadline(expiry, write.apply(std::move(publication), std::move(targets))));
    }
    co_return GraphResult<void>{};
  };
  co_return co_await write_index_and_record(target, std::move(*identity), expiry, database, transaction,
                                            std::move(fill));
}

// Returns false when no commit is in doubt, and true when one is but both sides hold the same
// revision, so the earlier write reached both.
boost::asio::awaitable<GraphResult<bool>> canonical_publication_matches(SearchTarget target, SearchDeadline expiry,
                                                                        const GraphDatabase& database,
                                                                        sqlite::Session& transaction) {
  const std::shared_ptr<SearchIndex> index = database.search_index();
  const storage::SqliteGraphStore store = database.store();
  if (!index->canonical_commit_is_unknown(target)) co_return false;

  const storage::StoredSearchTarget stored = to_stored(target);
  auto read_recorded = [&] { return storage::search_index::revision(transaction, stored); };
  auto recorded = co_await async::blocking(store.blocking(), read_recorded);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  VOSTREK_CO_TRY(indexed, deadline(expiry, index->revision(target)));
  // Two missing revisions also count as equal. With 6 recorded and 7 in the index, the index
  // committed and SQLite did not keep the record, so the call fails until they are reconciled.
  if (*recorded != *indexed) {
    co_return std::unexpected(GraphError::internal("search publication is awaiting canonical reconciliation"));
  }
  co_return true;
}

}  // namespace vostrek::graph::completion

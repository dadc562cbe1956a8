/*
 * Carries out the final submission of a completion: it answers the accepted output, making the
 * return that accepts it first if there is none yet. One read transaction runs prepare_on, which
 * either finds an output already accepted or picks the target layer and head revision. A found
 * output goes through confirm_publication and is answered at once. Otherwise that read is closed,
 * a Return transition is made on the revision it saw, and the output is read back in a new read
 * transaction. The read has to end before the transition, which opens a write transaction of its
 * own.
 */
#include "graph/completion/complete.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "graph/completion/accept.h"
#include "graph/completion/current.h"
#include "graph/completion/output.h"
#include "graph/database.h"
#include "graph/interaction_handle.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/errors.h"
#include "support/async/blocking_pool.h"
#include "support/async/co_try.h"

namespace vostrek::graph {

namespace {

// What the read before the transition decided.
struct Prepared {
  std::optional<CompletionOutput> output;  // accepted already: answered again
  // Becomes the expected revision of the transition. If the read saw 4 and another move makes it 5
  // before the write, the transition is refused as stale_revision.
  std::uint64_t head_revision = 0;
  // Left at its default when output is set; complete_on returns the output before it looks at the
  // target.
  LayerId target;
};

GraphResult<Prepared> prepare_on(sqlite::Session& tx, const InteractionScope& scope) {
  auto state = storage::currents::state(tx, scope.root);
  if (!state) return std::unexpected(std::move(state.error()));
  const bool ended = state->lifecycle != CompletionLifecycle::active;
  // With root-current writes off an ended completion still answers its
  // output to a current generation; otherwise only an active one may.
  if (ended && !state->temporal_features.root_current_write) {
    if (auto authority = scope.require_generation_authority(tx); !authority) {
      return std::unexpected(std::move(authority.error()));
    }
    auto output = completion::read_output_on(tx, scope);
    if (!output) return std::unexpected(std::move(output.error()));
    if (!*output) {
      return std::unexpected(GraphError::validation("terminal_completion", "completion",
                                                    "This completion ended without accepted output."));
    }
    return Prepared{.output = std::move(*output), .head_revision = state->head_revision, .target = LayerId{}};
  }
  if (auto authority = scope.require_active_authority(tx); !authority) {
    return std::unexpected(std::move(authority.error()));
  }
  // Looked up before the root actions are counted, so a repeated submission gets its earlier
  // output and is not judged by the root action rule below.
  auto output = completion::read_output_on(tx, scope);
  if (!output) return std::unexpected(std::move(output.error()));
  if (*output) return Prepared{.output = std::move(*output), .head_revision = state->head_revision, .target = {}};

  auto roots = storage::actions::for_source(tx, scope.reader_scope(), scope.root, scope.root, false);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // Zero is refused as well as two or more, and front() below relies on that.
  if (roots->size() != 1) {
    return std::unexpected(GraphError::validation(
        "root_action_count", "interactionNode",
        fmt::format("The interaction needs exactly one new root action; found {}.", roots->size())));
  }
  const auto& root = roots->front().action;
  if (!root.target_layer_id) {
    return std::unexpected(GraphError::validation("missing_target_layer", "rootAction.targetLayerId",
                                                  "The root expand action needs a target layer."));
  }
  return Prepared{.output = std::nullopt, .head_revision = state->head_revision, .target = *root.target_layer_id};
}

// An output answered again first confirms that its search publication is
// not awaiting reconciliation.
boost::asio::awaitable<GraphResult<void>> confirm_publication(const GraphDatabase& database,
                                                              const InteractionScope& scope, sqlite::Transaction& tx) {
  // The match is read inside the caller's transaction and the commit ends it, so tx is finished
  // when this succeeds. The index is told only after the commit, since a failed commit must
  // confirm nothing. A false match is no error: the output is still answered, without the
  // confirmation.
  const SearchTarget target = completion::search_target_of(scope);
  auto matches = co_await completion::canonical_publication_matches(target, database.expiry(), database, tx);
  if (!matches) co_return std::unexpected(std::move(matches.error()));
  auto committed = co_await async::blocking(database.store().blocking(), [&] { return tx.commit(); });
  if (!committed) co_return std::unexpected(storage::storage_error(committed.error()));
  if (*matches) database.search_index()->canonical_commit_confirmed(target);
  co_return GraphResult<void>{};
}

boost::asio::awaitable<GraphResult<CompletionOutput>> complete_on(GraphWriter writer, NodeId node) {
  const InteractionScope& scope = writer.scope();
  const GraphDatabase& database = writer.database();
  const storage::SqliteGraphStore& store = database.store();
  if (auto root = scope.require_root(node); !root) co_return std::unexpected(std::move(root.error()));
  if (scope.imported) co_return std::unexpected(GraphError::forbidden("imported conversation graphs are immutable"));

  Prepared prepared;
  {
    // The inner block ends the life of the read transaction before the transition starts; only the
    // moved Prepared leaves it.
    auto tx = co_await store.begin_read();
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    auto read = co_await async::blocking(store.blocking(), [&] { return prepare_on(*tx, scope); });
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (read->output) {
      auto confirmed = co_await confirm_publication(database, scope, *tx);
      if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
      co_return std::move(*read->output);
    }
    auto committed = co_await async::blocking(store.blocking(), [&] { return tx->commit(); });
    if (!committed) co_return std::unexpected(storage::storage_error(committed.error()));
    prepared = std::move(*read);
  }

  // The key is the same constant for each completion. Receipts are looked up by root and key
  // together, so two completions do not meet under it.
  auto returning =
      completion::current::transition(database, scope, std::string(completion::current::completion_submission_key),
                                      prepared.head_revision, current_transition::Return{prepared.target});
  VOSTREK_CO_TRY(receipt, std::move(returning));

  // The Return has ended the completion by now, so this asks for generation authority, as
  // prepare_on does for an ended one. A missing output here is an internal error, because the
  // transition that accepts it has already succeeded.
  auto work = [&scope](sqlite::Session& tx) -> GraphResult<CompletionOutput> {
    if (auto authority = scope.require_generation_authority(tx); !authority) {
      return std::unexpected(std::move(authority.error()));
    }
    auto output = completion::read_output_on(tx, scope);
    if (!output) return std::unexpected(std::move(output.error()));
    if (!*output) return std::unexpected(GraphError::internal("accepted completion could not be read"));
    return std::move(**output);
  };
  co_return co_await store.read<CompletionOutput>(std::move(work));
}

}  // namespace

// Not a coroutine itself: complete_on takes the writer by value, so the caller's reference is
// needed only until this call returns, not until the result is awaited.
boost::asio::awaitable<GraphResult<CompletionOutput>> completion::complete(const GraphWriter& writer, NodeId node) {
  return complete_on(writer, node);
}

}  // namespace vostrek::graph

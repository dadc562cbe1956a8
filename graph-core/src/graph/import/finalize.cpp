/*
 * Carries a staged import through one write transaction and answers with its receipt. The
 * coroutine reads the write target on a separate connection, takes its guards in a fixed order,
 * opens the transaction and hands the blocking work to prepare. There a stored receipt ends the
 * work early; otherwise the phases run in order over one shared FinalizeState, and closures and
 * outputs are read back before the receipt is stored. The coroutine then rolls back a replay or a
 * failed preparation, commits directly when nothing needs publishing, or indexes first and commits
 * through the database.
 */
#include "graph/import/finalize.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "graph/completion/accept.h"
#include "graph/completion/output.h"
#include "graph/database.h"
#include "graph/import/finalize_state.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/import_completions.h"
#include "support/async/blocking_pool.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph::import {

namespace {

// The thread is set in both cases; a project, when present, takes precedence as the search target.
struct WriteTarget {
  std::optional<ProjectId> project;
  ThreadId thread;

  SearchTarget search_target() const {
    return project ? SearchTarget::project(*project) : SearchTarget::thread(thread);
  }
};

// The stored numbers are tested here because the unchecked constructors below take them as they
// are. Zero and negative ids are refused, while an absent project is valid and means the import
// belongs to its thread alone.
GraphResult<WriteTarget> checked_target(const storage::import_completions::StoredWriteTarget& stored) {
  if (stored.project && *stored.project <= 0) {
    return std::unexpected(GraphError::internal("invalid imported project ID"));
  }
  if (stored.thread <= 0) {
    return std::unexpected(GraphError::internal("imported conversation has an invalid thread"));
  }
  WriteTarget target{.project = std::nullopt, .thread = ThreadId::unchecked(stored.thread)};
  if (stored.project) target.project = ProjectId::unchecked(*stored.project);
  return target;
}

// Has three outcomes: an error when the read or the JSON parse fails, an empty optional when the
// import has no receipt yet, and the parsed receipt otherwise. Callers must test both levels.
GraphResult<std::optional<ImportedConversationReceipt>> stored_receipt(sqlite::Session& transaction,
                                                                       std::string_view import_id) {
  auto text = storage::import_completions::stored_receipt(transaction, import_id);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<ImportedConversationReceipt>{};
  auto receipt = json::read_text<ImportedConversationReceipt>(**text);
  if (!receipt) return std::unexpected(GraphError::internal(receipt.error().message_with_position()));
  return std::optional<ImportedConversationReceipt>(std::move(*receipt));
}

GraphResult<void> run_phases(sqlite::Session& transaction, FinalizeState& state) {
  using Phase = GraphResult<void> (*)(sqlite::Session&, FinalizeState&);
  // The order is part of the contract, since later phases look up what earlier ones recorded.
  // Frozen payloads must exist before finalize_actions passes them on, contexts test their ids
  // against the action rows already written, and layer actions and completions resolve those same
  // rows.
  static constexpr Phase phases[] = {
      finalize_interaction_nodes,     finalize_content_nodes,   finalize_layers,
      finalize_provenance_layers,     finalize_layer_members,   finalize_context_occurrence_layers,
      finalize_frozen_input_payloads, finalize_actions,         finalize_contexts,
      finalize_layer_actions,         finalize_completions,     finalize_submitted_inputs,
      finalize_invoke_origins,        finalize_staged_contents,
  };
  // The first failing phase stops the run. Rows written by earlier phases stay in the open
  // transaction until the caller rolls it back.
  for (Phase phase : phases) {
    if (auto done = phase(transaction, state); !done) return done;
  }
  return {};
}

InteractionScope scope_of(const FinalizeState& state, NodeId node) {
  return InteractionScope{.project = state.stage.project_id,
                          .authority_epoch = std::nullopt,
                          .thread = state.stage.thread_id,
                          .root = node,
                          .imported = true};
}

// The accepted closures of the new completions, and the receipt outputs:
// both read inside the transaction, so nothing is written after the commit.
// A turn whose node has no completion has no output.
GraphResult<completion::PublicationSet> publish_and_answer(sqlite::Session& transaction, FinalizeState& state) {
  completion::PublicationSet publications;
  // The targets depend only on the import's project and thread, so one list serves the
  // publications of all turns.
  const std::vector<SearchTarget> targets = publication_targets(state.stage.project_id, state.stage.thread_id);
  for (ImportedTurnReceipt& receipt : state.receipts) {
    if (!receipt.graph_node_id) continue;
    if (receipt.graph_node_id->value() <= 0) {
      return std::unexpected(GraphError::internal("invalid imported root node ID"));
    }
    const InteractionScope scope = scope_of(state, *receipt.graph_node_id);
    auto closure = completion::read_accepted_closure_on(transaction, scope, *receipt.graph_node_id);
    if (!closure) return std::unexpected(std::move(closure.error()));
    // A missing closure is not an error: the turn adds no publication, and its output is still
    // looked up.
    if (*closure) {
      publications.emplace_back(AcceptedGraphPublication::from(std::move(**closure)), targets);
    }
    auto output = completion::read_output_on(transaction, scope);
    if (!output) return std::unexpected(std::move(output.error()));
    if (*output) receipt.output = json::to_value(**output);
  }
  return publications;
}

// When replay is set, the other two members are empty and nothing was written; otherwise they hold
// the result of a full run that still awaits its commit.
struct Prepared {
  std::optional<ImportedConversationReceipt> replay;
  ImportedConversationReceipt receipt;
  completion::PublicationSet publications;
};

GraphResult<Prepared> prepare(sqlite::Session& transaction, const std::string& import_id,
                              const FinalizeOptions& options) {
  // Looked up inside the write transaction, so a run that waited behind another finalisation of
  // the same import finds the receipt that one committed.
  auto replay = stored_receipt(transaction, import_id);
  if (!replay) return std::unexpected(std::move(replay.error()));
  if (*replay) return Prepared{.replay = std::move(*replay), .receipt = {}, .publications = {}};

  auto state = load_finalize_state(transaction, import_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto done = run_phases(transaction, *state); !done) return std::unexpected(std::move(done.error()));
  auto publications = publish_and_answer(transaction, *state);
  if (!publications) return std::unexpected(std::move(publications.error()));

  // The receipts are moved out only now, after publish_and_answer has filled in their outputs; the
  // state must not be read for them afterwards.
  ImportedConversationReceipt receipt{
      .import_id = import_id,
      .turns = std::move(state->receipts),
      .skipped_submitted_inputs = std::move(state->skipped),
  };
  // Stored in the same transaction as the graph rows, so the receipt and the content it describes
  // become visible together or not at all.
  auto stored = storage::import_completions::store_receipt(transaction, import_id, json::write_text(receipt));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (options.before_commit) {
    if (auto hooked = options.before_commit(); !hooked) return std::unexpected(std::move(hooked.error()));
  }
  return Prepared{.replay = std::nullopt, .receipt = std::move(receipt), .publications = std::move(*publications)};
}

}  // namespace

boost::asio::awaitable<GraphResult<ImportedConversationReceipt>> finalize_imported_conversation(
    const GraphDatabase& database, std::string_view import_id_view, FinalizeOptions options) {
  // The view is copied into the coroutine frame because its characters may belong to a caller
  // whose buffer does not last across the suspensions below.
  const std::string import_id(import_id_view);
  const storage::SqliteGraphStore& store = database.store();

  // The write target must be known before any guard, so it is read on its
  // own connection.
  std::optional<WriteTarget> target;
  {
    auto connection = co_await store.acquire();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto read = [&]() -> GraphResult<WriteTarget> {
      auto stored = storage::import_completions::write_target(*connection, import_id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      return checked_target(*stored);
    };
    // The lambda refers to the connection and the id by reference. Both outlive the call because
    // this coroutine stays suspended, with its frame intact, until the blocking work is done.
    auto checked = co_await async::blocking(store.blocking(), std::move(read));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    target = *checked;
  }
  const SearchTarget search_target = target->search_target();

  // Keep this order: write order for the target, search publication, writer turn, then the
  // transaction. The locals are destroyed in reverse, so the transaction ends before the turn and
  // the guards are released.
  WriteOrderGuard order = co_await database.order_writes_to(search_target);
  PublicationGuard publication = co_await database.enter_search_publication();
  auto turn = co_await store.writer_turn();
  auto transaction = co_await store.begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));

  auto work = [&]() { return prepare(*transaction, import_id, options); };
  auto prepared = co_await async::blocking(store.blocking(), std::move(work));
  if (!prepared) {
    // The rollback's own result is dropped so that the caller sees the error that stopped the
    // preparation.
    auto rollback = [&] { return transaction->rollback(); };
    (void)co_await async::blocking(store.blocking(), std::move(rollback));
    co_return std::unexpected(std::move(prepared.error()));
  }
  if (prepared->replay) {
    // A replay has written nothing, so the transaction is simply closed without a commit.
    auto rollback = [&] { return transaction->rollback(); };
    (void)co_await async::blocking(store.blocking(), std::move(rollback));
    co_return std::move(*prepared->replay);
  }

  // With no accepted closure there is nothing to index, so a plain commit on the blocking pool is
  // enough.
  if (prepared->publications.empty()) {
    auto commit = [&] { return transaction->commit(); };
    auto committed = co_await async::blocking(store.blocking(), std::move(commit));
    if (!committed) co_return std::unexpected(storage::storage_error(committed.error()));
    co_return std::move(prepared->receipt);
  }
  auto indexed = co_await completion::index_and_record(search_target, std::move(prepared->publications),
                                                       database.import_expiry(), database, *transaction);
  // Here, unlike after a failed preparation, a rollback that fails as well replaces the indexing
  // error in the answer.
  if (!indexed) {
    auto rollback = [&] { return transaction->rollback(); };
    auto rolled_back = co_await async::blocking(store.blocking(), std::move(rollback));
    if (!rolled_back) co_return std::unexpected(storage::storage_error(rolled_back.error()));
    co_return std::unexpected(std::move(indexed.error()));
  }
  // The transaction is handed over and must not be used after this call. The receipt is returned
  // only once the commit has succeeded.
  auto committed = co_await database.commit_indexed_write(search_target, std::move(*transaction));
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return std::move(prepared->receipt);
}

}  // namespace vostrek::graph::import

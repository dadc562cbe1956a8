#include "app_server/storage/sqlite/runs/paused_runs.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::paused_runs {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

constexpr std::string_view heads_sql =
    "SELECT run.id AS id FROM interactions run LEFT JOIN node_runs node ON node.result_interaction_id=run.id "
    "WHERE run.thread_id=?1 AND run.completion_status IN ('paused','interrupted') "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations ai WHERE ai.result_interaction_id=run.id AND ai.agent_invoked=1) "
    "AND (node.node_id IS NULL OR NOT EXISTS(SELECT 1 FROM node_runs other "
    "JOIN interactions ahead ON ahead.id=other.result_interaction_id "
    "WHERE other.thread_id=node.thread_id AND other.node_id=node.node_id "
    "AND ahead.completion_status IN ('paused','interrupted') "
    "AND (ahead.sequence<run.sequence OR (ahead.sequence=run.sequence AND ahead.id<run.id)))) "
    "ORDER BY run.sequence,run.id";

constexpr RunMoveStatement paused_claim{
    RunMove::claim_restart_run,
    "UPDATE interactions SET completion_status='submitted',completion_error=NULL "
    "WHERE id=?1 AND thread_id=?2 AND completion_status IN ('paused','interrupted') "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations ai WHERE ai.result_interaction_id=interactions.id "
    "AND ai.agent_invoked=1) "
    "AND thread_id IN (SELECT id FROM threads WHERE conversation_import_id IS NULL)"};

constexpr std::string_view resumption_insert =
    "INSERT INTO run_resumptions(interaction_id,resumed_at) VALUES (?1,strftime('%s','now') || '000') "
    "ON CONFLICT(interaction_id) DO NOTHING";
constexpr std::string_view resumption_delete = "DELETE FROM run_resumptions WHERE interaction_id=?1";
constexpr std::string_view resumed_sql =
    "SELECT EXISTS(SELECT 1 FROM run_resumptions WHERE interaction_id=?1) AS resumed";

// A return after a failed start, only while nobody else took the run on;
// ?3 tells an interrupted run from a paused one.
constexpr RunMoveStatement restart_restore{
    RunMove::restore_restart_run,
    "UPDATE interactions SET completion_status=CASE WHEN ?3 THEN 'interrupted' ELSE 'paused' END,"
    "completion_error=?2 WHERE id=?1 AND completion_status='submitted' "
    "AND NOT EXISTS(SELECT 1 FROM interaction_stop_requests stop WHERE stop.interaction_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM interaction_attempts a WHERE a.interaction_id=?1 AND a.outcome='running')"};

// Whether the discardable run was prepared on the graph server; no row
// when it is not discardable.
constexpr std::string_view discardable_sql =
    "SELECT (run.graph_node_id IS NOT NULL OR EXISTS(SELECT 1 FROM action_invocations ai "
    "WHERE ai.result_interaction_id=run.id AND ai.prepared_graph_node_id IS NOT NULL)) AS prepared "
    "FROM interactions run JOIN threads thread ON thread.id=run.thread_id "
    "WHERE run.id=?1 AND run.thread_id=?2 AND run.completion_status IN ('paused','interrupted') "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations ai WHERE ai.result_interaction_id=run.id AND ai.agent_invoked=1) "
    "AND thread.conversation_import_id IS NULL AND thread.archived_at IS NULL";

constexpr RunMoveStatement discard_stop{RunMove::discard_restart_run,
                                        "UPDATE interactions SET completion_status='stopped',completion_error=?2 "
                                        "WHERE id=?1 AND completion_status IN ('paused','interrupted')"};
constexpr RunMoveStatement discard_submit{RunMove::discard_prepared_restart_run,
                                          "UPDATE interactions SET completion_status='submitted',completion_error=NULL "
                                          "WHERE id=?1 AND completion_status IN ('paused','interrupted')"};

constexpr std::string_view discard_stop_request =
    "INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (?1,NULL) "
    "ON CONFLICT(interaction_id) DO UPDATE SET error=NULL";
constexpr std::string_view discard_insert =
    "INSERT INTO run_discards(interaction_id,discarded_at) VALUES (?1,strftime('%s','now') || '000') "
    "ON CONFLICT(interaction_id) DO NOTHING";
constexpr std::string_view discarded_sql =
    "SELECT EXISTS(SELECT 1 FROM run_discards WHERE interaction_id=?1) AS discarded";

// The stop text is 38 characters; what followed it starts at the 39th.
constexpr RunMoveStatement discard_mark{RunMove::mark_restart_discarded,
                                        "UPDATE interactions SET completion_error=?2 || substr(completion_error,39) "
                                        "WHERE id=?1 AND completion_status='stopped' "
                                        "AND substr(completion_error,1,38)='Stopped. Send a follow-up to continue.'"};

static_assert(stopped_text.size() == 38);

StorageError paused_database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

struct IdRow {
  static Result<product::InteractionId> read(const vostrek::sqlite::Row& row) {
    std::int64_t id = 0;
    Columns columns(row);
    if (!columns.read("id", id)) return std::unexpected(std::move(columns).error());
    return product::InteractionId{id};
  }
};

Result<bool> paused_flag(Session& session, std::string_view sql, product::InteractionId id) {
  auto flag = fetch_scalar<bool>(session, sql, id.value);
  if (!flag) return std::unexpected(std::move(flag.error()));
  return flag->value_or(false);
}

}  // namespace

Result<std::vector<product::InteractionId>> restart_heads_on(Session& session, product::ThreadId thread_id) {
  return fetch_rows<IdRow>(session, heads_sql, thread_id);
}

boost::asio::awaitable<Result<std::vector<product::InteractionId>>> restart_heads(const SqliteProductStore& store,
                                                                                  product::ThreadId thread_id) {
  auto work = [thread_id](Session& session) { return restart_heads_on(session, thread_id); };
  co_return co_await store.read<std::vector<product::InteractionId>>(std::move(work));
}

Result<RestartClaim> claim_restart_runs_on(Session& session, product::ThreadId thread_id,
                                           std::span<const product::InteractionId> chain) {
  RestartClaim claim;
  for (std::size_t at = 0; at < chain.size(); ++at) {
    const auto id = chain[at];
    auto moved = session.execute(paused_claim.sql, id.value, thread_id);
    if (!moved) return std::unexpected(paused_database(std::move(moved.error())));
    if (*moved == 1) {
      auto inserted = session.execute(resumption_insert, id.value);
      if (!inserted) return std::unexpected(paused_database(std::move(inserted.error())));
      claim.claimed.push_back(id);
      continue;
    }
    if (at > 0) continue;
    // Nothing was written yet, so answering is rolling back.
    auto resumed = paused_flag(session, resumed_sql, id);
    if (!resumed) return std::unexpected(std::move(resumed.error()));
    return RestartClaim{.claimed = {}, .first_resumed = *resumed};
  }
  return claim;
}

boost::asio::awaitable<Result<RestartClaim>> claim_restart_runs(const SqliteProductStore& store,
                                                                product::ThreadId thread_id,
                                                                std::vector<product::InteractionId> chain) {
  auto work = [thread_id, &chain](Session& session) { return claim_restart_runs_on(session, thread_id, chain); };
  co_return co_await store.write<RestartClaim>(std::move(work));
}

Result<bool> restore_restart_run_on(Session& session, product::InteractionId id, product::RunStatus status,
                                    const std::optional<std::string>& error) {
  if (status != product::RunStatus::paused && status != product::RunStatus::interrupted) return false;
  auto moved = session.execute(restart_restore.sql, id.value, error, status == product::RunStatus::interrupted);
  if (!moved) return std::unexpected(paused_database(std::move(moved.error())));
  if (*moved != 1) return false;
  auto deleted = session.execute(resumption_delete, id.value);
  if (!deleted) return std::unexpected(paused_database(std::move(deleted.error())));
  return true;
}

boost::asio::awaitable<Result<bool>> restore_restart_run(const SqliteProductStore& store, product::InteractionId id,
                                                         product::RunStatus status, std::optional<std::string> error) {
  auto work = [id, status, &error](Session& session) { return restore_restart_run_on(session, id, status, error); };
  co_return co_await store.write<bool>(std::move(work));
}

Result<DiscardOutcome> discard_restart_run_on(Session& session, product::ThreadId thread_id, product::InteractionId id,
                                              bool runtime_present) {
  auto prepared = fetch_scalar<bool>(session, discardable_sql, id.value, thread_id);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) return DiscardOutcome::not_discardable;
  if (**prepared && !runtime_present) return DiscardOutcome::runtime_needed;
  const bool pending = **prepared;
  auto moved = pending ? session.execute(discard_submit.sql, id.value)
                       : session.execute(discard_stop.sql, id.value, discarded_text);
  if (!moved) return std::unexpected(paused_database(std::move(moved.error())));
  if (*moved != 1) return DiscardOutcome::not_discardable;
  if (pending) {
    auto requested = session.execute(discard_stop_request, id.value);
    if (!requested) return std::unexpected(paused_database(std::move(requested.error())));
  }
  auto inserted = session.execute(discard_insert, id.value);
  if (!inserted) return std::unexpected(paused_database(std::move(inserted.error())));
  return pending ? DiscardOutcome::stop_pending : DiscardOutcome::stopped;
}

boost::asio::awaitable<Result<DiscardOutcome>> discard_restart_run(const SqliteProductStore& store,
                                                                   product::ThreadId thread_id,
                                                                   product::InteractionId id, bool runtime_present) {
  auto work = [thread_id, id, runtime_present](Session& session) {
    return discard_restart_run_on(session, thread_id, id, runtime_present);
  };
  co_return co_await store.write<DiscardOutcome>(std::move(work));
}

boost::asio::awaitable<Result<bool>> mark_restart_discarded(const SqliteProductStore& store, product::InteractionId id,
                                                            std::string text) {
  auto work = [id, &text](Session& session) -> Result<bool> {
    auto moved = session.execute(discard_mark.sql, id.value, text);
    if (!moved) return std::unexpected(paused_database(std::move(moved.error())));
    return *moved == 1;
  };
  co_return co_await store.write<bool>(std::move(work));
}

boost::asio::awaitable<Result<bool>> was_discarded(const SqliteProductStore& store, product::InteractionId id) {
  auto work = [id](Session& session) { return paused_flag(session, discarded_sql, id); };
  co_return co_await store.read<bool>(std::move(work));
}

std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {paused_claim, restart_restore, discard_stop, discard_submit,
                                                    discard_mark};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::paused_runs

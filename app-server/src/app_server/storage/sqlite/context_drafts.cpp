/*
 * Stores text annotations on graph nodes in two SQLite tables: an editable draft lives in
 * node_context_drafts until it is discarded or confirmed, and then a row in
 * node_context_draft_resolutions takes its place. A confirmed row stays pending, with its own
 * editable composer text, until it is dismissed or tied to an interaction. Changes to existing
 * rows carry the revision the caller last saw, so a stale caller gets a conflict or a false result
 * instead of overwriting newer data. The functions ending in _on do the work on a session the
 * caller supplies and expect their several statements to share one transaction. The awaitable
 * functions copy the store and arguments into a coroutine frame and run the matching _on function
 * through store.write or store.read.
 */
#include "app_server/storage/sqlite/columns.h"
#include <boost/asio/awaitable.hpp>
#include "app_server/storage/sqlite/context_drafts.h"

#include <string>
#include <string_view>
#include <utility>

#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/store.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::storage::sqlite::context_drafts {

namespace context_drafts_detail {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

// Failures travel as values: each step tests its Result and passes the StorageError up, so an
// early return leaves later statements unexecuted.
template <class T>
using Result = std::expected<T, StorageError>;

// A thread with a conversation_import_id gives no row here, exactly like an unknown id, which is
// how saving treats imported threads as immutable. The selected updated_at also feeds the
// timestamp of a new draft.
constexpr std::string_view thread_sql = "SELECT updated_at FROM threads WHERE id=?1 AND conversation_import_id IS NULL";
// Looks up the draft id without the thread, so an id resolved in one thread cannot be reused for a
// draft in another.
constexpr std::string_view resolved_sql =
    "SELECT EXISTS(SELECT 1 FROM node_context_draft_resolutions WHERE draft_id=?1)";
constexpr std::string_view draft_sql =
    "SELECT id,thread_id,target_node_id,source_interaction_node_id,source_layer_id,target_node_json,text,revision,"
    "created_at,updated_at FROM node_context_drafts WHERE id=?1 AND thread_id=?2";
// The revision test and the increment sit in one statement, so zero changed rows means the draft
// is gone or has moved on since it was read.
constexpr std::string_view update_draft_sql =
    "UPDATE node_context_drafts SET text=?1,revision=revision+1,updated_at=?2 WHERE id=?3 AND thread_id=?4 AND "
    "revision=?5";
// Matches on the node alone and ignores the source interaction and layer, so two occurrences of
// one node cannot both have a draft in the same thread.
constexpr std::string_view target_taken_sql =
    "SELECT EXISTS(SELECT 1 FROM node_context_drafts WHERE thread_id=?1 AND target_node_id=?2)";
// The revision starts at the literal 1, which the replay test in save_existing relies on when it
// treats a missing expected revision as 0. Parameter 8 fills both timestamps, so a new draft has
// equal created_at and updated_at.
constexpr std::string_view insert_draft_sql =
    "INSERT INTO node_context_drafts(id,thread_id,target_node_id,source_interaction_node_id,source_layer_id,"
    "target_node_json,text,revision,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,1,?8,?8)";
// Unlike the open-resolution query, this has no filter on dismissal or consumption, so a discard
// request still learns that the draft was confirmed even after that confirmation has been
// dismissed or used.
constexpr std::string_view resolution_outcome_sql =
    "SELECT outcome FROM node_context_draft_resolutions WHERE draft_id=?1 AND thread_id=?2";
constexpr std::string_view insert_discarded_sql =
    "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
    "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at) VALUES "
    "(?1,?2,'discarded',?3,?4,?5,?6,?7,?8,?9)";
constexpr std::string_view delete_draft_sql = "DELETE FROM node_context_drafts WHERE id=?1 AND thread_id=?2";
// composer_text is returned under the name text because node_context_draft_confirmation_from_row
// reads a column of that name. The reader therefore gets the current composer wording, not the
// wording frozen at confirmation. Discarded rows can match too, so callers must look at the
// outcome.
constexpr std::string_view open_resolution_sql =
    "SELECT draft_id,thread_id,outcome,draft_revision,composer_revision,target_node_id,source_interaction_node_id,"
    "source_layer_id,target_node_json,composer_text AS text,resolved_at FROM node_context_draft_resolutions "
    "WHERE draft_id=?1 AND thread_id=?2 AND dismissed_at IS NULL AND consumed_interaction_id IS NULL";
// Finds a live confirmation of the same node from another occurrence, meaning a different source
// interaction or layer. A row counts while it is unconsumed, while its interaction has one of the
// listed statuses, or when that interaction failed without a graph node. The LEFT JOIN keeps
// unconsumed rows, which have no interaction to join. For example, node 7 confirmed from layer 2
// and still pending blocks a draft for node 7 from layer 3, but not another one from the same
// interaction and layer 2.
constexpr std::string_view other_occurrence_sql =
    "SELECT EXISTS(SELECT 1 FROM node_context_draft_resolutions r LEFT JOIN interactions i ON "
    "i.id=r.consumed_interaction_id WHERE r.thread_id=?1 AND r.target_node_id=?2 AND r.outcome='confirmed' AND "
    "r.dismissed_at IS NULL AND r.draft_id<>?3 AND (r.source_interaction_node_id<>?4 OR r.source_layer_id<>?5) AND "
    "(r.consumed_interaction_id IS NULL OR i.completion_status IN "
    "('not_started','queued','paused','interrupted','submitted','running','waiting_for_approval') OR "
    "(i.completion_status='failed' AND i.graph_node_id IS NULL)))";
// Parameter 8 is used twice, so text and composer_text start out equal. Later composer edits touch
// composer_text alone, and text keeps what was confirmed.
constexpr std::string_view insert_confirmed_sql =
    "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
    "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at,composer_text) VALUES "
    "(?1,?2,'confirmed',?3,?4,?5,?6,?7,?8,?9,?8)";
// An edit needs a row that is confirmed, not dismissed, not consumed and at the expected composer
// revision. A miss on any of these shows up as zero changed rows, without telling which one
// failed.
constexpr std::string_view update_composer_sql =
    "UPDATE node_context_draft_resolutions SET composer_text=?1,composer_revision=composer_revision+1 WHERE "
    "draft_id=?2 AND thread_id=?3 AND outcome='confirmed' AND composer_revision=?4 AND dismissed_at IS NULL AND "
    "consumed_interaction_id IS NULL";
// Has the same conditions as dismiss_sql, so a row found here is one that statement can change as
// long as nothing writes in between. It supplies the resolved_at from which the dismissal time is
// computed.
constexpr std::string_view pending_at_revision_sql =
    "SELECT resolved_at FROM node_context_draft_resolutions WHERE draft_id=?1 AND thread_id=?2 AND "
    "outcome='confirmed' AND composer_revision=?3 AND dismissed_at IS NULL AND consumed_interaction_id IS NULL";
// Dismissal marks the row and does not delete it. The draft id therefore stays resolved, and a
// late save under that id is still refused.
constexpr std::string_view dismiss_sql =
    "UPDATE node_context_draft_resolutions SET dismissed_at=?1,composer_revision=composer_revision+1 WHERE "
    "draft_id=?2 AND thread_id=?3 AND outcome='confirmed' AND composer_revision=?4 AND dismissed_at IS NULL AND "
    "consumed_interaction_id IS NULL";
// Joins the confirmations consumed by one interaction with other confirmations of the same thread
// and node that come from a different occurrence. The other row counts if it is pending or was
// consumed by that same interaction, since both would be pending together after a restore. Rows
// consumed by a different interaction do not count.
constexpr std::string_view restore_unsafe_sql =
    "SELECT EXISTS(SELECT 1 FROM node_context_draft_resolutions restored JOIN node_context_draft_resolutions other "
    "ON other.thread_id=restored.thread_id AND other.target_node_id=restored.target_node_id AND "
    "other.draft_id<>restored.draft_id WHERE restored.consumed_interaction_id=?1 AND restored.dismissed_at IS NULL "
    "AND other.outcome='confirmed' AND other.dismissed_at IS NULL AND "
    "(other.source_interaction_node_id<>restored.source_interaction_node_id OR "
    "other.source_layer_id<>restored.source_layer_id) AND (other.consumed_interaction_id IS NULL OR "
    "other.consumed_interaction_id=?1))";
// Ordering by id after created_at gives drafts with equal timestamps a fixed order, so repeated
// reads list them the same way.
constexpr std::string_view state_drafts_sql =
    "SELECT id,thread_id,target_node_id,source_interaction_node_id,source_layer_id,target_node_json,text,revision,"
    "created_at,updated_at FROM node_context_drafts WHERE thread_id=?1 ORDER BY created_at,id";
// Selects the same columns as open_resolution_sql because both feed the same row reader. The
// outcome condition keeps out discarded rows, which that reader could not turn into a
// confirmation.
constexpr std::string_view state_confirmations_sql =
    "SELECT draft_id,thread_id,outcome,draft_revision,composer_revision,target_node_id,source_interaction_node_id,"
    "source_layer_id,target_node_json,composer_text AS text,resolved_at FROM node_context_draft_resolutions WHERE "
    "thread_id=?1 AND outcome='confirmed' AND dismissed_at IS NULL AND consumed_interaction_id IS NULL ORDER BY "
    "resolved_at,draft_id";

namespace conflict_text {
// Used when the draft id has already left the draft table: saving after any resolution, discarding
// after a confirmation, or confirming after a discard.
constexpr std::string_view resolved = "context_draft_resolved";
constexpr std::string_view identity = "context_draft_identity_conflict";
// Covers both a revision that differs and a draft that no longer exists although the caller
// expected one. In either case the caller has to reload before trying again.
constexpr std::string_view revision = "context_draft_revision_conflict";
constexpr std::string_view target = "context_draft_target_conflict";
constexpr std::string_view target_confirmed = "context_target_already_confirmed";
// One code stands for an unknown, dismissed, consumed or differently revised confirmation, because
// the guarded update cannot tell these apart.
constexpr std::string_view not_pending = "context_confirmation_not_pending";
}  // namespace conflict_text

StorageError database(SqliteError error) { return StorageError::database(std::move(error)); }

// A snapshot that does not parse makes the whole row unreadable, and the error carries the path
// inside the JSON. Both row readers depend on this, so a change to the InteractionInputNode format
// must still accept the rows already stored.
Result<graph::InteractionInputNode> parse_node(std::string_view text) {
  auto node = json::read_text<graph::InteractionInputNode>(text, json::Profile::app);
  if (!node) return std::unexpected(StorageError::serialization(node.error().with_path()));
  return std::move(*node);
}

// The writer copies text bytes as they are; a snapshot that no reader could
// read back is refused before it is stored.
Result<std::string> write_node(const graph::InteractionInputNode& node) {
  auto written = json::write_text(node);
  if (!text::is_valid_utf8(written)) {
    return std::unexpected(StorageError::serialization("target node snapshot is not valid UTF-8"));
  }
  return written;
}

// A failed query stays an error and is not reported as false. The fallback covers an empty result,
// which a SELECT EXISTS statement does not produce because it returns one row either way.
template <class... Params>
Result<bool> exists(Session& session, std::string_view sql, const Params&... params) {
  auto found = fetch_scalar<bool>(session, sql, params...);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->value_or(false);
}

// Returns the number of changed rows. For the revision-guarded updates that count is the answer to
// whether the guard matched, so callers must not treat a successful call alone as a successful
// change.
template <class... Params>
Result<std::int64_t> execute(Session& session, std::string_view sql, const Params&... params) {
  auto changed = session.execute(sql, params...);
  if (!changed) return std::unexpected(database(std::move(changed.error())));
  return *changed;
}

// The result has two layers: the outer one reports a failed query and the inner one is empty when
// no value was found. Callers test them in that order.
template <class... Params>
Result<std::optional<std::string>> first_text(Session& session, std::string_view sql, const Params&... params) {
  return fetch_scalar<std::string>(session, sql, params...);
}

// Both the id and the thread must match, so a draft that belongs to another thread looks the same
// as one that does not exist.
Result<std::optional<NodeContextDraft>> fetch_draft(Session& session, std::string_view draft_id,
                                                    product::ThreadId thread_id) {
  return fetch_optional_row_with(session, node_context_draft_from_row, draft_sql, draft_id, thread_id);
}

// The open resolution of the draft id: its outcome, and the confirmation
// when the outcome is "confirmed" (a discarded row has no composer text).
struct OpenResolution {
  std::string outcome;
  std::optional<NodeContextDraftConfirmation> confirmation;
};

// Returns an empty optional when the draft is unresolved or its confirmation was dismissed or
// consumed. A filled result whose confirmation is empty means the draft was discarded.
Result<std::optional<OpenResolution>> fetch_open_resolution(Session& session, std::string_view draft_id,
                                                            product::ThreadId thread_id) {
  auto read = [](const Row& row) -> Result<OpenResolution> {
    auto outcome = column<std::string>(row, "outcome");
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    OpenResolution resolution{.outcome = std::move(*outcome), .confirmation = std::nullopt};
    // Leaves before the confirmation reader asks for the text column, which is composer_text under
    // another name and is absent on a discarded row.
    if (resolution.outcome != "confirmed") return resolution;
    auto confirmation = node_context_draft_confirmation_from_row(row);
    if (!confirmation) return std::unexpected(std::move(confirmation.error()));
    resolution.confirmation = std::move(*confirmation);
    return resolution;
  };
  return fetch_optional_row_with(session, read, open_resolution_sql, draft_id, thread_id);
}

// Used straight after a write, so a missing row is an error here and not an empty result. Reading
// back returns the revision and timestamps as stored, without repeating the SQL increment in C++.
Result<NodeContextDraft> read_back_draft(Session& session, std::string_view draft_id, product::ThreadId thread_id) {
  auto draft = fetch_draft(session, draft_id, thread_id);
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (!*draft) return std::unexpected(row_not_found());
  return std::move(**draft);
}

template <class T>
Result<std::vector<T>> all_rows(Session& session, std::string_view sql, product::ThreadId thread_id,
                                Result<T> (*read)(const Row&)) {
  return fetch_rows_with(session, read, sql, thread_id);
}

// The draft id and thread are left out because the stored row was fetched by them, and the text
// because it is what a save may change. The node snapshot is compared as well, so a later save
// cannot replace the snapshot taken when the draft was created.
bool same_occurrence(const NodeContextDraft& stored, const NodeContextDraftSave& save) {
  return stored.target_node_id == save.target_node_id &&
         stored.source_interaction_node_id == save.source_interaction_node_id &&
         stored.source_layer_id == save.source_layer_id && stored.target_node == save.target_node;
}

// Handles a save whose draft row exists, in three steps: refuse a different occurrence, accept a
// repeat of the last save, then require the current revision before updating.
Result<NodeContextDraft> save_existing(Session& session, const NodeContextDraftSave& save, NodeContextDraft stored) {
  using conflict_text::revision;
  if (!same_occurrence(stored, save)) {
    return std::unexpected(context_draft_conflict(conflict_text::identity,
                                                  "This draft identity is already bound to a different node "
                                                  "occurrence."));
  }
  // Compared as "stored - 1" so that no expected revision can overflow.
  const std::int64_t replayed_from = stored.revision - 1;
  // Recognizes a retry whose first attempt was stored but whose answer was lost. With stored
  // revision 4, a save of the same text expecting 3 returns the row unchanged. A repeated creation
  // works the same way: stored revision 1 gives 0, which equals the default for a missing
  // expectation. This must come before the revision check below, which would report such a retry
  // as a conflict.
  if (stored.text == save.text && replayed_from == save.expected_revision.value_or(0)) return stored;
  const auto changed_elsewhere = [] {
    return context_draft_conflict(
        revision, "This node-context draft changed in another renderer state. Reload it before saving.");
  };
  // A missing expected revision means the caller believed it was creating the draft. Unless that
  // was the replay accepted above, someone else has written the row since, so it is a conflict
  // too.
  if (!save.expected_revision || *save.expected_revision != stored.revision) {
    return std::unexpected(changed_elsewhere());
  }
  const auto updated_at = interactions::monotonic_timestamp(stored.updated_at);
  auto changed =
      execute(session, update_draft_sql, save.text, updated_at, save.draft_id, save.thread_id, stored.revision);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The guard on the revision read above; under the write lock it holds.
  if (*changed != 1) return std::unexpected(changed_elsewhere());
  return read_back_draft(session, save.draft_id, save.thread_id);
}

// Creates the row for an id that has neither a draft in this thread nor a resolution;
// save_node_context_draft_on has checked both before calling.
Result<NodeContextDraft> save_new(Session& session, const NodeContextDraftSave& save,
                                  std::string_view thread_updated_at, const std::string& node_json) {
  // An expected revision refers to a draft the caller once loaded. Inserting here would bring a
  // vanished draft back at revision 1, so the save is refused.
  if (save.expected_revision) {
    return std::unexpected(context_draft_conflict(
        conflict_text::revision, "This node-context draft no longer exists. Reload drafts before saving."));
  }
  // The caller's own id has no row in this thread, so any match belongs to a different draft. If
  // draft "a" already annotates node 7, saving a new draft "b" for node 7 ends here, even from
  // another layer.
  auto taken = exists(session, target_taken_sql, save.thread_id, save.target_node_id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) {
    return std::unexpected(
        context_draft_conflict(conflict_text::target, "This node already has an unconfirmed annotation draft."));
  }
  // There is no earlier draft timestamp to start from, so the thread's updated_at is used, while
  // later saves start from the draft's own.
  const auto now = interactions::monotonic_timestamp(thread_updated_at);
  auto inserted = execute(session, insert_draft_sql, save.draft_id, save.thread_id, save.target_node_id,
                          save.source_interaction_node_id, save.source_layer_id, node_json, save.text, now);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return read_back_draft(session, save.draft_id, save.thread_id);
}

}  // namespace context_drafts_detail

using context_drafts_detail::Result;

// Columns are found by name, so a query used with this reader must return each name read here;
// draft_sql and state_drafts_sql do. The first column that cannot be read ends the conversion with
// its error.
Result<NodeContextDraft> node_context_draft_from_row(const vostrek::sqlite::Row& row) {
  using storage::sqlite::column;
  auto node_json = column<std::string>(row, "target_node_json");
  if (!node_json) return std::unexpected(std::move(node_json.error()));
  NodeContextDraft draft;
  auto id = column<std::string>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  draft.id = std::move(*id);
  // Pairs each column name with the address of the field it fills. The braced list needs a single
  // element type, so the four fields must keep the same type; a field given its own type has to
  // move out of this loop.
  for (auto [name, out] : {std::pair{"thread_id", &draft.thread_id}, std::pair{"target_node_id", &draft.target_node_id},
                           std::pair{"source_interaction_node_id", &draft.source_interaction_node_id},
                           std::pair{"source_layer_id", &draft.source_layer_id}}) {
    auto value = column<std::int64_t>(row, name);
    if (!value) return std::unexpected(std::move(value.error()));
    *out = *value;
  }
  auto node = context_drafts_detail::parse_node(*node_json);
  if (!node) return std::unexpected(std::move(node.error()));
  draft.target_node = std::move(*node);
  auto text = column<std::string>(row, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  draft.text = std::move(*text);
  auto revision = column<std::int64_t>(row, "revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  draft.revision = *revision;
  auto created_at = column<std::string>(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  draft.created_at = std::move(*created_at);
  auto updated_at = column<std::string>(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  draft.updated_at = std::move(*updated_at);
  return draft;
}

// Works like the draft reader but for resolution rows. The text it returns is whatever the query
// calls text, which is the composer wording in both queries that use it.
Result<NodeContextDraftConfirmation> node_context_draft_confirmation_from_row(const vostrek::sqlite::Row& row) {
  using storage::sqlite::column;
  auto node_json = column<std::string>(row, "target_node_json");
  if (!node_json) return std::unexpected(std::move(node_json.error()));
  NodeContextDraftConfirmation confirmation;
  auto draft_id = column<std::string>(row, "draft_id");
  if (!draft_id) return std::unexpected(std::move(draft_id.error()));
  confirmation.draft_id = std::move(*draft_id);
  for (auto [name, out] :
       {std::pair{"thread_id", &confirmation.thread_id}, std::pair{"target_node_id", &confirmation.target_node_id},
        std::pair{"source_interaction_node_id", &confirmation.source_interaction_node_id},
        std::pair{"source_layer_id", &confirmation.source_layer_id}}) {
    auto value = column<std::int64_t>(row, name);
    if (!value) return std::unexpected(std::move(value.error()));
    *out = *value;
  }
  auto node = context_drafts_detail::parse_node(*node_json);
  if (!node) return std::unexpected(std::move(node.error()));
  confirmation.target_node = std::move(*node);
  auto text = column<std::string>(row, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  confirmation.text = std::move(*text);
  // The two counters are independent: draft_revision is the draft's revision at the moment of
  // confirmation and stays fixed, while composer_revision grows with later composer edits.
  for (auto [name, out] : {std::pair{"draft_revision", &confirmation.draft_revision},
                           std::pair{"composer_revision", &confirmation.composer_revision}}) {
    auto value = column<std::int64_t>(row, name);
    if (!value) return std::unexpected(std::move(value.error()));
    *out = *value;
  }
  auto resolved_at = column<std::string>(row, "resolved_at");
  if (!resolved_at) return std::unexpected(std::move(resolved_at.error()));
  confirmation.resolved_at = std::move(*resolved_at);
  return confirmation;
}

// Only checks and changes no row. Suppose interaction 9 consumed node 5 from layer 1 and a pending
// confirmation of node 5 from layer 2 now exists: making the first one pending again would attach
// node 5 twice, so this returns an error. The answer holds only while no other write comes between
// the check and the restore, so both belong in one transaction.
std::expected<void, StorageError> ensure_context_confirmation_restore_safe(vostrek::sqlite::Session& session,
                                                                           product::InteractionId interaction_id) {
  auto unsafe = context_drafts_detail::exists(session, context_drafts_detail::restore_unsafe_sql, interaction_id.value);
  if (!unsafe) return std::unexpected(std::move(unsafe.error()));
  if (*unsafe) {
    return std::unexpected(StorageError::incompatible_schema(
        "restoring context confirmations would attach one node from multiple occurrences"));
  }
  return {};
}

// Checks the thread, the snapshot and earlier resolutions first, then hands over to save_existing
// or save_new depending on whether the row exists.
Result<NodeContextDraft> save_node_context_draft_on(vostrek::sqlite::Session& session,
                                                    const NodeContextDraftSave& save) {
  namespace d = context_drafts_detail;
  auto thread_updated_at = d::first_text(session, d::thread_sql, save.thread_id);
  if (!thread_updated_at) return std::unexpected(std::move(thread_updated_at.error()));
  if (!*thread_updated_at) {
    return std::unexpected(
        StorageError::incompatible_schema("thread " + std::to_string(save.thread_id) + " is missing or immutable"));
  }
  // Runs before the lookup, so a snapshot that cannot be stored is refused on updates too,
  // although the text is passed on only when a new row is inserted.
  auto node_json = d::write_node(save.target_node);
  if (!node_json) return std::unexpected(std::move(node_json.error()));
  // Discarding and confirming both delete the draft row. Without this check a delayed save without
  // an expected revision would find no draft and create a new one under an id that is already
  // settled.
  auto resolved = d::exists(session, d::resolved_sql, save.draft_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (*resolved) {
    return std::unexpected(context_draft_conflict(
        d::conflict_text::resolved, "This stable node-context draft identity has already been resolved."));
  }
  auto stored = d::fetch_draft(session, save.draft_id, save.thread_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return d::save_existing(session, save, std::move(**stored));
  return d::save_new(session, save, **thread_updated_at, *node_json);
}

// Returns true if the draft is discarded now or was before, and false if this thread knows neither
// a draft nor a resolution for the id. A confirmed draft gives a conflict, because its text has
// moved on to the composer.
Result<bool> discard_node_context_draft_on(vostrek::sqlite::Session& session, product::ThreadId thread_id,
                                           const std::string& draft_id, std::int64_t expected_revision) {
  namespace d = context_drafts_detail;
  auto stored = d::fetch_draft(session, draft_id, thread_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    auto outcome = d::first_text(session, d::resolution_outcome_sql, draft_id, thread_id);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (!*outcome) return false;
    // Repeating a discard succeeds, and the expected revision is not compared here, since no draft
    // is left to lose.
    if (**outcome == "discarded") return true;
    return std::unexpected(
        context_draft_conflict(d::conflict_text::resolved, "This node-context draft was already confirmed."));
  }
  const NodeContextDraft& draft = **stored;
  if (draft.revision != expected_revision) {
    return std::unexpected(context_draft_conflict(d::conflict_text::revision,
                                                  "This node-context draft changed before it could be discarded."));
  }
  auto node_json = d::write_node(draft.target_node);
  if (!node_json) return std::unexpected(std::move(node_json.error()));
  const auto resolved_at = interactions::monotonic_timestamp(draft.updated_at);
  // The resolution row copies the draft in full before the draft is deleted. Both statements must
  // commit together: the insert alone would leave a draft that is still listed but can no longer
  // be saved, and the delete alone would lose the text and free the id for reuse.
  auto inserted =
      d::execute(session, d::insert_discarded_sql, draft.id, draft.thread_id, draft.revision, draft.target_node_id,
                 draft.source_interaction_node_id, draft.source_layer_id, *node_json, draft.text, resolved_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto deleted = d::execute(session, d::delete_draft_sql, draft.id, draft.thread_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return true;
}

Result<std::optional<NodeContextDraft>> node_context_draft_on(vostrek::sqlite::Session& session,
                                                              product::ThreadId thread_id,
                                                              const std::string& draft_id) {
  return context_drafts_detail::fetch_draft(session, draft_id, thread_id);
}

// Answers whether this confirmation has already taken place, without changing anything. An open
// confirmation made at the expected revision is returned, one made at another revision or a
// discarded draft is a conflict, and an empty result means there is no open resolution. The
// comparison uses the draft revision, so composer edits made since do not stop a match and do show
// in the returned text.
Result<std::optional<NodeContextDraftConfirmation>> confirmation_replay_on(vostrek::sqlite::Session& session,
                                                                           product::ThreadId thread_id,
                                                                           const std::string& draft_id,
                                                                           std::int64_t expected_revision) {
  namespace d = context_drafts_detail;
  auto open = d::fetch_open_resolution(session, draft_id, thread_id);
  if (!open) return std::unexpected(std::move(open.error()));
  if (!*open) return std::nullopt;
  if (!(*open)->confirmation) {
    return std::unexpected(
        context_draft_conflict(d::conflict_text::resolved, "This node-context draft was already discarded."));
  }
  if ((*open)->confirmation->draft_revision == expected_revision) return std::move((*open)->confirmation);
  return std::unexpected(context_draft_conflict(d::conflict_text::revision,
                                                "This node-context draft was confirmed at a different revision."));
}

// Turns a draft into a pending confirmation. The checks run from replay to revision, text and
// other occurrences, and nothing is written until they have passed.
Result<NodeContextDraftConfirmation> confirm_node_context_draft_on(vostrek::sqlite::Session& session,
                                                                   product::ThreadId thread_id,
                                                                   const std::string& draft_id,
                                                                   std::int64_t expected_revision) {
  namespace d = context_drafts_detail;
  using d::conflict_text::revision;
  // Must come before the draft lookup, because a first successful call has deleted the draft. A
  // draft confirmed at revision 3 gives the stored confirmation again when asked with 3, and a
  // conflict when asked with 2. After a dismissal there is nothing to replay, and the lookup below
  // reports a missing draft.
  auto replay = confirmation_replay_on(session, thread_id, draft_id, expected_revision);
  if (!replay) return std::unexpected(std::move(replay.error()));
  if (*replay) return std::move(**replay);
  auto stored = d::fetch_draft(session, draft_id, thread_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    return std::unexpected(
        context_draft_conflict(revision, "This node-context draft no longer exists. Reload drafts before confirming."));
  }
  NodeContextDraft& draft = **stored;
  if (draft.revision != expected_revision) {
    return std::unexpected(
        context_draft_conflict(revision, "This node-context draft changed before it could be confirmed."));
  }
  // Drafts may be blank or padded while they are being edited; the rule is applied here. For
  // example, "  see this " is confirmed as "see this", and text of white space alone is refused
  // with the draft left in place.
  std::string trimmed(text::trim_white_space(draft.text));
  if (trimmed.empty()) {
    return std::unexpected(
        StorageError::incompatible_schema("node-context draft confirmation requires non-empty text"));
  }
  auto elsewhere = d::exists(session, d::other_occurrence_sql, thread_id, draft.target_node_id, draft.id,
                             draft.source_interaction_node_id, draft.source_layer_id);
  if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
  if (*elsewhere) {
    return std::unexpected(context_draft_conflict(d::conflict_text::target_confirmed,
                                                  "This node is already attached from another occurrence."));
  }
  auto node_json = d::write_node(draft.target_node);
  if (!node_json) return std::unexpected(std::move(node_json.error()));
  auto resolved_at = interactions::monotonic_timestamp(draft.updated_at);
  auto inserted =
      d::execute(session, d::insert_confirmed_sql, draft.id, draft.thread_id, draft.revision, draft.target_node_id,
                 draft.source_interaction_node_id, draft.source_layer_id, *node_json, trimmed, resolved_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Deleting the draft also frees its node in target_taken_sql, so a new draft with a new id can
  // annotate the same node afterwards.
  auto deleted = d::execute(session, d::delete_draft_sql, draft.id, draft.thread_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Built from memory instead of being read back, so it must agree with the row just inserted. The
  // insert does not name composer_revision, so the 1 here has to match the column's default;
  // otherwise the caller's first composer edit would fail its revision check. The moves out of
  // draft come last because the statements above still use those fields.
  return NodeContextDraftConfirmation{.draft_id = std::move(draft.id),
                                      .thread_id = draft.thread_id,
                                      .target_node_id = draft.target_node_id,
                                      .source_interaction_node_id = draft.source_interaction_node_id,
                                      .source_layer_id = draft.source_layer_id,
                                      .target_node = std::move(draft.target_node),
                                      .text = std::move(trimmed),
                                      .draft_revision = draft.revision,
                                      .composer_revision = 1,
                                      .resolved_at = std::move(resolved_at)};
}

// Replaces the composer text of a pending confirmation and returns the new state. The text is
// stored as given, since trimming belongs to the confirm step. There is no replay rule: an edit
// expecting revision 2 moves the row to 3, and sending it again with 2 is a conflict.
Result<NodeContextDraftConfirmation> update_pending_node_context_confirmation_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, const std::string& draft_id,
    std::int64_t expected_composer_revision, const std::string& annotation) {
  namespace d = context_drafts_detail;
  auto changed =
      d::execute(session, d::update_composer_sql, annotation, draft_id, thread_id, expected_composer_revision);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) {
    return std::unexpected(context_draft_conflict(d::conflict_text::not_pending,
                                                  "This confirmed annotation is no longer in the composer."));
  }
  // Reads the row again to give the caller the raised composer_revision, which the next edit or
  // dismissal has to pass.
  auto open = d::fetch_open_resolution(session, draft_id, thread_id);
  if (!open) return std::unexpected(std::move(open.error()));
  if (!*open || !(*open)->confirmation) return std::unexpected(row_not_found());
  return std::move(*(*open)->confirmation);
}

// Reports a confirmation that is unknown, consumed, already dismissed or at another composer
// revision as false, where the update function above reports a conflict. A repeated dismissal
// therefore returns false and not true.
Result<bool> dismiss_pending_node_context_confirmation_on(vostrek::sqlite::Session& session,
                                                          product::ThreadId thread_id, const std::string& draft_id,
                                                          std::int64_t expected_composer_revision) {
  namespace d = context_drafts_detail;
  auto resolved_at =
      d::first_text(session, d::pending_at_revision_sql, draft_id, thread_id, expected_composer_revision);
  if (!resolved_at) return std::unexpected(std::move(resolved_at.error()));
  if (!*resolved_at) return false;
  const auto dismissed_at = interactions::monotonic_timestamp(**resolved_at);
  // Repeats the conditions of the lookup above, so the changed-row count and not the earlier read
  // decides the result.
  auto changed = d::execute(session, d::dismiss_sql, dismissed_at, draft_id, thread_id, expected_composer_revision);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

// Collects what is still open in a thread, its drafts and its pending confirmations. The thread
// itself is not looked up, so an unknown id gives two empty lists and no error.
Result<NodeContextDraftState> node_context_draft_state_on(vostrek::sqlite::Session& session,
                                                          product::ThreadId thread_id) {
  namespace d = context_drafts_detail;
  auto drafts = d::all_rows<NodeContextDraft>(session, d::state_drafts_sql, thread_id, node_context_draft_from_row);
  if (!drafts) return std::unexpected(std::move(drafts.error()));
  auto confirmations = d::all_rows<NodeContextDraftConfirmation>(session, d::state_confirmations_sql, thread_id,
                                                                 node_context_draft_confirmation_from_row);
  if (!confirmations) return std::unexpected(std::move(confirmations.error()));
  return NodeContextDraftState{.drafts = std::move(*drafts), .confirmations = std::move(*confirmations)};
}

namespace context_drafts_detail {

// The store is taken by value so that the coroutine's frame keeps its state;
// the arguments live in the frame while the write waits its turn.
boost::asio::awaitable<Result<NodeContextDraft>> save_in(SqliteProductStore store, NodeContextDraftSave save) {
  // Capturing by reference works because the parameters and this lambda live in the coroutine
  // frame, which lasts until the awaited write has finished.
  auto work = [&](Session& tx) { return save_node_context_draft_on(tx, save); };
  co_return co_await store.write<NodeContextDraft>(work);
}

boost::asio::awaitable<Result<bool>> discard_in(SqliteProductStore store, product::ThreadId thread_id,
                                                std::string draft_id, std::int64_t expected_revision) {
  // The lookup, insert and delete of a discard run inside this one write callback, on the same
  // session.
  auto work = [&](Session& tx) { return discard_node_context_draft_on(tx, thread_id, draft_id, expected_revision); };
  co_return co_await store.write<bool>(work);
}

boost::asio::awaitable<Result<NodeContextDraftConfirmation>> confirm_in(SqliteProductStore store,
                                                                        product::ThreadId thread_id,
                                                                        std::string draft_id,
                                                                        std::int64_t expected_revision) {
  // The replay check and the confirmation itself share this write, so no other write through the
  // store can confirm the draft between the two.
  auto work = [&](Session& tx) { return confirm_node_context_draft_on(tx, thread_id, draft_id, expected_revision); };
  co_return co_await store.write<NodeContextDraftConfirmation>(work);
}

boost::asio::awaitable<Result<NodeContextDraftConfirmation>> update_in(SqliteProductStore store,
                                                                       product::ThreadId thread_id,
                                                                       std::string draft_id,
                                                                       std::int64_t expected_composer_revision,
                                                                       std::string annotation) {
  auto work = [&](Session& tx) {
    return update_pending_node_context_confirmation_on(tx, thread_id, draft_id, expected_composer_revision, annotation);
  };
  co_return co_await store.write<NodeContextDraftConfirmation>(work);
}

boost::asio::awaitable<Result<bool>> dismiss_in(SqliteProductStore store, product::ThreadId thread_id,
                                                std::string draft_id, std::int64_t expected_composer_revision) {
  auto work = [&](Session& tx) {
    return dismiss_pending_node_context_confirmation_on(tx, thread_id, draft_id, expected_composer_revision);
  };
  co_return co_await store.write<bool>(work);
}

boost::asio::awaitable<Result<NodeContextDraftState>> state_in(SqliteProductStore store, product::ThreadId thread_id) {
  auto work = [&](Session& tx) { return node_context_draft_state_on(tx, thread_id); };
  // Both lists are read in the same callback, and no statement there writes, so this goes through
  // store.read.
  co_return co_await store.read<NodeContextDraftState>(work);
}

boost::asio::awaitable<Result<std::optional<NodeContextDraft>>> draft_in(SqliteProductStore store,
                                                                         product::ThreadId thread_id,
                                                                         std::string draft_id) {
  auto work = [&](Session& tx) { return node_context_draft_on(tx, thread_id, draft_id); };
  co_return co_await store.read<std::optional<NodeContextDraft>>(work);
}

boost::asio::awaitable<Result<std::optional<NodeContextDraftConfirmation>>> replay_in(SqliteProductStore store,
                                                                                      product::ThreadId thread_id,
                                                                                      std::string draft_id,
                                                                                      std::int64_t expected_revision) {
  // Runs the same check that confirming starts with, but on a read session, which is enough
  // because it issues a single SELECT.
  auto work = [&](Session& tx) { return confirmation_replay_on(tx, thread_id, draft_id, expected_revision); };
  co_return co_await store.read<std::optional<NodeContextDraftConfirmation>>(work);
}

}  // namespace context_drafts_detail

// This is a plain function and not a coroutine: it copies the store into the frame of save_in
// before it returns. As a coroutine it would keep only the reference, which could dangle if the
// caller's store went away before the awaitable ran. The other public functions below follow the
// same pattern. Nothing happens in the database until the returned awaitable is awaited.
boost::asio::awaitable<Result<NodeContextDraft>> save_node_context_draft(const SqliteProductStore& store,
                                                                         NodeContextDraftSave save) {
  return context_drafts_detail::save_in(store, std::move(save));
}

boost::asio::awaitable<Result<bool>> discard_node_context_draft(const SqliteProductStore& store,
                                                                product::ThreadId thread_id, std::string draft_id,
                                                                std::int64_t expected_revision) {
  return context_drafts_detail::discard_in(store, thread_id, std::move(draft_id), expected_revision);
}

// expected_revision counts edits of the draft, not of the composer text.
boost::asio::awaitable<Result<NodeContextDraftConfirmation>> confirm_node_context_draft(
    const SqliteProductStore& store, product::ThreadId thread_id, std::string draft_id,
    std::int64_t expected_revision) {
  return context_drafts_detail::confirm_in(store, thread_id, std::move(draft_id), expected_revision);
}

// expected_composer_revision is a separate count that starts again at confirmation. A draft
// confirmed at revision 5 has composer revision 1, so its first composer edit passes 1 and not 5.
boost::asio::awaitable<Result<NodeContextDraftConfirmation>> update_pending_node_context_confirmation(
    const SqliteProductStore& store, product::ThreadId thread_id, std::string draft_id,
    std::int64_t expected_composer_revision, std::string annotation) {
  return context_drafts_detail::update_in(store, thread_id, std::move(draft_id), expected_composer_revision,
                                          std::move(annotation));
}

// Takes the composer revision as well, so an edit made after the caller last looked turns the
// dismissal into a false result and the edited text survives.
boost::asio::awaitable<Result<bool>> dismiss_pending_node_context_confirmation(
    const SqliteProductStore& store, product::ThreadId thread_id, std::string draft_id,
    std::int64_t expected_composer_revision) {
  return context_drafts_detail::dismiss_in(store, thread_id, std::move(draft_id), expected_composer_revision);
}

boost::asio::awaitable<Result<NodeContextDraftState>> node_context_draft_state(const SqliteProductStore& store,
                                                                               product::ThreadId thread_id) {
  return context_drafts_detail::state_in(store, thread_id);
}

// Finds drafts that are still unresolved. Once a draft is confirmed or discarded its row is gone
// and the result is empty, not an error.
boost::asio::awaitable<Result<std::optional<NodeContextDraft>>> node_context_draft(const SqliteProductStore& store,
                                                                                   product::ThreadId thread_id,
                                                                                   std::string draft_id) {
  return context_drafts_detail::draft_in(store, thread_id, std::move(draft_id));
}

// Lets a caller find out whether an earlier confirm request went through without confirming
// anything. An empty result does not prove that the draft still exists: it also covers an unknown
// id and a confirmation that was dismissed or consumed.
boost::asio::awaitable<Result<std::optional<NodeContextDraftConfirmation>>> confirmation_replay(
    const SqliteProductStore& store, product::ThreadId thread_id, std::string draft_id,
    std::int64_t expected_revision) {
  return context_drafts_detail::replay_in(store, thread_id, std::move(draft_id), expected_revision);
}

}  // namespace vostrek::app_server::storage::sqlite::context_drafts

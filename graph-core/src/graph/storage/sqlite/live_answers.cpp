/*
 * Runs the SQL behind live answers on the caller's session and hands a failed fetch back as its
 * error. Private row structs decode columns by name, and the public functions turn them into
 * texts, ids or small records; receipts are passed on unparsed. No function here opens a
 * transaction. Since next_sequence only reads and insert writes later, a caller that pairs them
 * has to hold both in one write transaction, or another writer could take the same number in
 * between.
 */
#include "graph/storage/sqlite/live_answers.h"

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage {

namespace {

// Shared by the three receipt reads through receipts(), so their SELECT must yield a column named
// receipt_json.
struct ReceiptRow {
  std::string receipt_json;

  static std::expected<ReceiptRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    // get hands back plain values, and finish wraps the built row in the expected result that the
    // fetch helpers take.
    ColumnReader in(row);
    return in.finish(ReceiptRow{.receipt_json = in.get<std::string>("receipt_json")});
  }
};

// Both columns stay raw integers; author_eligible is not narrowed to a bool, so its meaning is
// left to the reader of AuthorityRow.
struct AuthorityColumns {
  std::int64_t authority_epoch = 0;
  std::int64_t author_eligible = 0;

  static std::expected<AuthorityColumns, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(AuthorityColumns{.authority_epoch = in.get<std::int64_t>("authority_epoch"),
                                      .author_eligible = in.get<std::int64_t>("author_eligible")});
  }
};

// The id is kept as a bare integer so that unanswered_questions can check it before it becomes an
// ActionId.
struct ActionIdRow {
  std::int64_t id = 0;

  static std::expected<ActionIdRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(ActionIdRow{.id = in.get<std::int64_t>("id")});
  }
};

// Request and receipt are read in one SELECT, so the pair comes from the same row.
struct StoredColumns {
  std::string request_json;
  std::string receipt_json;

  static std::expected<StoredColumns, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(StoredColumns{.request_json = in.get<std::string>("request_json"),
                                   .receipt_json = in.get<std::string>("receipt_json")});
  }
};

// Binds params in order to ?1, ?2 and so on, and loads the whole result before returning. It sets
// no bound of its own: any limit and the ordering must be in the SQL. No matching row gives an
// empty vector, not an error.
template <class... Params>
GraphResult<std::vector<std::string>> receipts(sqlite::Session& session, std::string_view sql,
                                               const Params&... params) {
  auto rows = fetch_rows<ReceiptRow>(session, sql, params...);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(std::move(row.receipt_json));
  return out;
}

// Kept line for line as written so the statement text stays recognisable.
constexpr std::string_view unanswered_sql =
    "SELECT a.id FROM layer_actions la JOIN actions a ON a.id=la.action_id\n"
    "         JOIN layer_nodes ln ON ln.layer_id=la.layer_id AND ln.node_id=a.source_node_id\n"
    "         JOIN layers l ON l.id=la.layer_id\n"
    "         WHERE la.layer_id=?1 AND l.state='accepted' AND l.owner_interaction_id=?2\n"
    "           AND a.state='accepted' AND a.kind='input' AND a.owner_interaction_id=?2\n"
    "           AND NOT EXISTS(SELECT 1 FROM invoke_input_bindings b WHERE b.input_action_id=a.id)\n"
    "           AND NOT EXISTS(SELECT 1 FROM live_answers answer WHERE answer.completion_id=?2\n"
    "               AND answer.presenting_layer_id=la.layer_id AND answer.action_id=a.id) ORDER BY a.id";

}  // namespace

// EXISTS yields 0 or 1 even when nothing matches, so an unknown completion reads as false and not
// as an error. The id is bound once and serves both halves of the OR.
GraphResult<bool> live_answers::started_by_invocation(sqlite::Session& session, NodeId completion) {
  return fetch_exists(session,
                      "SELECT EXISTS(SELECT 1 FROM durable_invocations WHERE child_interaction_node_id=?1) OR "
                      "EXISTS(SELECT 1 FROM nodes WHERE id=?1 AND leased_action_id IS NOT NULL)",
                      completion.value());
}

GraphResult<live_answers::AuthorityRow> live_answers::authority(sqlite::Session& session, NodeId completion) {
  auto row = fetch_optional_row<AuthorityColumns>(
      session, "SELECT authority_epoch,author_eligible FROM completion_authorities WHERE interaction_node_id=?1",
      completion.value());
  if (!row) return std::unexpected(std::move(row.error()));
  // The outer check covers a failed fetch, this one a fetch that found no row. Here absence is an
  // error, whereas by_operation_key reports it as a normal empty result.
  if (!*row) {
    return std::unexpected(storage_error(sqlite::SqliteError::column("Query returned no rows")));
  }
  return AuthorityRow{.authority_epoch = (*row)->authority_epoch, .author_eligible = (*row)->author_eligible};
}

// The cursor is exclusive and 0 starts at the beginning, since next_sequence numbers from 1. With
// answers 1 to 250, cursors 0, 100 and 200 return 1 to 100, 101 to 200 and 201 to 250.
GraphResult<std::vector<std::string>> live_answers::page_after(sqlite::Session& session, NodeId completion,
                                                               std::int64_t cursor) {
  return receipts(session,
                  "SELECT receipt_json FROM live_answers WHERE completion_id=?1 AND sequence>?2 ORDER BY sequence "
                  "LIMIT 100",
                  completion.value(), cursor);
}

// The look-ahead row must not move the cursor. With 60 answers and cursor 0 the rows are 1 to 51;
// if 51 is held back, the next read has to start after 50 to return it.
GraphResult<std::vector<std::string>> live_answers::history_after(sqlite::Session& session, NodeId interaction,
                                                                  std::int64_t cursor) {
  return receipts(session,
                  "SELECT receipt_json FROM live_answers WHERE completion_id=?1 AND sequence>?2 ORDER BY sequence "
                  "LIMIT 51",
                  interaction.value(), cursor);
}

// Has no LIMIT, unlike the two paged reads, so the layer's answers come back in one list.
GraphResult<std::vector<std::string>> live_answers::in_layer(sqlite::Session& session, NodeId completion,
                                                             std::optional<LayerId> layer) {
  // A null layer matches no row.
  return receipts(
      session,
      "SELECT receipt_json FROM live_answers WHERE completion_id=?1 AND presenting_layer_id=?2 ORDER BY sequence",
      completion.value(), bind_value(layer));
}

// The join on layer_nodes keeps an action only while its source node is also a member of the
// layer. ?2 stands for the layer's owner, the action's owner and the answering completion alike.
// For example, if layer 7 holds input actions 3, 5 and 9, an invoke binds 5 and 3 is answered in
// layer 7, the result is 9. An answer to 9 given in another layer would not remove it.
GraphResult<std::vector<ActionId>> live_answers::unanswered_questions(sqlite::Session& session,
                                                                      std::optional<LayerId> layer, NodeId completion) {
  auto rows = fetch_rows<ActionIdRow>(session, unanswered_sql, bind_value(layer), completion.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows),
                     [](ActionIdRow row) { return stored_id<ActionId>(row.id, "invalid action identity"); });
}

// The request text comes back beside the receipt, so a caller can compare a repeated operation
// with what was first stored under the key.
GraphResult<std::optional<live_answers::StoredAnswer>> live_answers::by_operation_key(sqlite::Session& session,
                                                                                      NodeId completion,
                                                                                      std::string_view operation_key) {
  auto row = fetch_optional_row<StoredColumns>(
      session, "SELECT request_json,receipt_json FROM live_answers WHERE completion_id=?1 AND operation_key=?2",
      completion.value(), operation_key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<StoredAnswer>{};
  return StoredAnswer{.request_json = std::move((*row)->request_json), .receipt_json = std::move((*row)->receipt_json)};
}

// MAX over no rows is NULL, which COALESCE turns into 0, giving 1. Gaps are not refilled: stored
// sequences 1, 2 and 5 give 6.
GraphResult<std::int64_t> live_answers::next_sequence(sqlite::Session& session, NodeId completion) {
  auto next = fetch_scalar<std::int64_t>(
      session, "SELECT COALESCE(MAX(sequence),0)+1 FROM live_answers WHERE completion_id=?1", completion.value());
  if (!next) return std::unexpected(std::move(next.error()));
  // An aggregate without GROUP BY yields one row even for an empty table; the check keeps the
  // double dereference below from touching an empty optional.
  if (!*next) return std::unexpected(storage_error(sqlite::SqliteError::column("Query returned no rows")));
  return **next;
}

// Arguments are bound by position, so the column list, the placeholders and the argument order
// must change together. Epoch and revision keep their value up to 2^63-1, the largest signed
// integer. A row the table refuses comes back as the error.
GraphResult<void> live_answers::insert(sqlite::Session& session, const AnswerRow& row) {
  // SQLite holds signed integers: the epoch and the revision go in as such.
  auto inserted =
      execute(session,
              "INSERT INTO live_answers(sequence,completion_id,attempt_id,authority_epoch,"
              "current_revision,presenting_layer_id,action_id,operation_key,request_json,receipt_json) "
              "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
              row.sequence, row.completion.value(), row.attempt_id, static_cast<std::int64_t>(row.authority_epoch),
              static_cast<std::int64_t>(row.current_revision), row.presenting_layer.value(), row.action.value(),
              row.operation_key, row.request_json, row.receipt_json);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

}  // namespace vostrek::graph::storage

/*
 * Reads staged and published conversation imports back from their tables and removes an import
 * that is still staging. Queries pick the rows by state, small row readers check each column and
 * parse stored JSON, and the first failure ends the call with its StorageError. Turn records are
 * split on writing, the text in the interaction row and the rest as JSON, and are joined again on
 * reading. The status names, require_one and stored_turn_json also serve the staging writes, so
 * both sides agree on the stored form. The store's methods at the end run the same functions
 * inside its awaitable read.
 */
#include "app_server/storage/sqlite/conversation_imports.h"

#include <boost/asio/awaitable.hpp>
#include <limits>
#include <utility>

#include "app_server/records/run_status.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage {

namespace {

// The run status each imported status is, in the order of the enumeration.
constexpr product::RunStatus imported_run_statuses[] = {
    product::RunStatus::not_started, product::RunStatus::running,
    product::RunStatus::submitted,   product::RunStatus::waiting_for_approval,
    product::RunStatus::accepted,    product::RunStatus::failed,
    product::RunStatus::stopped};

}  // namespace

// The enumerator's number is the index into the table, so index 4 gives the text of accepted.
// There is no bounds check: the value has to be one of the seven enumerators, and the table has to
// keep their order.
std::string_view import_completion_status_text(ImportCompletionStatus status) {
  return product::run_status_text(imported_run_statuses[static_cast<std::size_t>(status)]);
}

}  // namespace vostrek::app_server::storage

namespace vostrek::app_server::storage::sqlite::conversation_imports {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using Result = std::expected<T, StorageError>;

// The inner join needs the thread as well as the import, so a staging import without its thread
// reads as not found.
constexpr std::string_view staged_import_sql =
    "SELECT ci.source_sha256,ci.header_json,t.id AS thread_id FROM conversation_imports ci "
    "JOIN threads t ON t.conversation_import_id=ci.id WHERE ci.id=?1 AND ci.state='staging'";
// This statement does not test the import's state; staged_import runs it only after the statement
// above has found a staging row.
constexpr std::string_view staged_turns_sql =
    "SELECT it.source_turn_id,i.sequence,it.product_interaction_id,i.completion_status FROM imported_turns it "
    "JOIN interactions i ON i.id=it.product_interaction_id WHERE it.conversation_import_id=?1 ORDER BY i.sequence";
constexpr std::string_view published_imports_sql =
    "SELECT ci.id,ci.source_sha256,ci.header_json,t.id AS thread_id FROM conversation_imports ci "
    "JOIN threads t ON t.conversation_import_id=ci.id WHERE ci.state='published' ORDER BY ci.created_at DESC";
// The state is not tested here either, since the ids come from rows that published_imports_sql has
// already selected. Ordering by the interaction's sequence keeps the conversation's order.
constexpr std::string_view published_turns_sql =
    "SELECT it.source_turn_id,it.product_interaction_id,i.graph_node_id,i.completion_status FROM imported_turns it "
    "JOIN interactions i ON i.id=it.product_interaction_id WHERE it.conversation_import_id=?1 ORDER BY i.sequence";
// Only the published import a thread came from; an ordinary thread, or one
// whose import still stages, matches nothing.
constexpr std::string_view imported_turns_sql =
    "SELECT it.product_interaction_id,it.source_turn_id,it.source_origin_json,it.source_completion_json,"
    "ci.export_version,i.text AS interaction_text FROM imported_turns it JOIN conversation_imports ci ON "
    "ci.id=it.conversation_import_id JOIN threads t ON t.conversation_import_id=ci.id JOIN interactions i ON "
    "i.id=it.product_interaction_id WHERE t.id=?1 AND ci.state='published' ORDER BY it.product_interaction_id";
// The digest order makes the result the same on every read, whatever order the contents were
// uploaded in.
constexpr std::string_view imported_asset_contents_sql =
    "SELECT c.content_json FROM conversation_import_asset_contents c "
    "JOIN conversation_imports ci ON ci.id=c.conversation_import_id "
    "JOIN threads t ON t.conversation_import_id=ci.id WHERE t.id=?1 AND ci.state='published' "
    "ORDER BY c.digest_sha256";

constexpr std::string_view imported_header_sql =
    "SELECT ci.header_json FROM conversation_imports ci JOIN threads t ON t.conversation_import_id=ci.id "
    "WHERE t.id=?1 AND ci.state='published'";
// The text column needs the alias interaction_text because stored_turn_from_row looks it up by
// that name; the export query above uses the same alias.
constexpr std::string_view staged_turn_sql =
    "SELECT it.source_completion_json,i.text AS interaction_text FROM imported_turns it JOIN conversation_imports ci "
    "ON ci.id=it.conversation_import_id JOIN interactions i ON i.id=it.product_interaction_id "
    "WHERE ci.id=?1 AND ci.state='staging' AND it.source_turn_id=?2";
// The EXISTS test protects the thread of a published import: the thread row has no import state of
// its own, so the state is looked up in conversation_imports.
constexpr std::string_view remove_staged_thread_sql =
    "DELETE FROM threads WHERE conversation_import_id=?1 AND EXISTS(SELECT 1 FROM conversation_imports "
    "WHERE id=?1 AND state='staging')";
constexpr std::string_view remove_staged_import_sql =
    "DELETE FROM conversation_imports WHERE id=?1 AND state='staging'";
constexpr std::string_view not_staged = "conversation import is not staged";

// A staged import's own columns; its turns come from their own statement.
struct StagedImportRow {
  // The getters hand back plain values, so a column failure is not seen at each line; finish
  // decides whether the filled record or the error is returned.
  static std::expected<StagedConversationImport, vostrek::sqlite::SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    StagedConversationImport staged;
    staged.source_sha256 = columns.get<std::string>("source_sha256");
    staged.header_json = columns.get<std::string>("header_json");
    staged.thread_id = columns.get<std::int64_t>("thread_id");
    return columns.finish(std::move(staged));
  }
};

// The stored record read back, its text from the interaction row when the
// record was stored without one.
Result<conversation_export::ConversationExportTurn> stored_turn_from_row(const Row& row) {
  // Works for any query that selects source_completion_json and interaction_text. Despite the
  // column's name, the JSON holds a whole turn, not only its completion.
  auto completion_json = column<std::string>(row, "source_completion_json");
  if (!completion_json) return std::unexpected(std::move(completion_json.error()));
  auto turn = json::read_text<conversation_export::ConversationExportTurn>(*completion_json, json::Profile::app);
  if (!turn) return std::unexpected(serialization(turn.error()));
  auto text = column<std::string>(row, "interaction_text");
  if (!text) return std::unexpected(std::move(text.error()));
  // stored_turn_json leaves the text empty, so the interaction's copy is the usual source. A
  // record that carries its own text keeps it, and a turn whose text was empty from the start
  // stays empty either way.
  if (turn->text.empty()) turn->text = std::move(*text);
  return std::move(*turn);
}

// T comes first so that callers name only the row type, while the reader and the bound parameters
// are deduced.
template <class T, class Read, class... Params>
Result<std::vector<T>> rows_of(Session& session, std::string_view sql, Read&& read, const Params&... params) {
  return fetch_rows_with(session, std::forward<Read>(read), sql, params...);
}

}  // namespace

// Turns the changed-row count of a guarded statement into a verdict. A count of 0 means its
// condition matched nothing, and a count above 1 is refused just the same; the rows are already
// changed by then, so undoing them is left to the caller's transaction.
Result<void> require_one(std::int64_t changed, std::string_view text) {
  if (changed == 1) return {};
  return std::unexpected(StorageError::incompatible_schema(text));
}

StorageError serialization(const json::ReadError& error) { return StorageError::serialization(error.with_path()); }

// The inverse of import_completion_status_text: the text becomes a run status, and its position in
// the table becomes the enumerator, so failed at index 5 gives the value 5. Unknown text and a run
// status that the table does not list both end in the error below.
Result<ImportCompletionStatus> parse_completion_status(std::string_view text) {
  if (const auto status = product::parse_run_status(text)) {
    for (std::size_t index = 0; index < std::size(imported_run_statuses); ++index) {
      if (imported_run_statuses[index] == *status) return static_cast<ImportCompletionStatus>(index);
    }
  }
  return std::unexpected(
      StorageError::serialization("stored import completion status is invalid: " + std::string(text)));
}

Result<StagedConversationTurnSummary> staged_turn_from_row(const Row& row) {
  auto source_turn_id = column<std::string>(row, "source_turn_id");
  if (!source_turn_id) return std::unexpected(std::move(source_turn_id.error()));
  auto sequence = column<std::int64_t>(row, "sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  // The range is tested before the cast to 32 bits, which would otherwise wrap silently: -1 would
  // become 4294967295 and 4294967296 would become 0. The largest accepted value is 4294967295.
  if (*sequence < 0 || *sequence > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return std::unexpected(StorageError::serialization("stored import sequence is invalid"));
  }
  auto interaction_id = column<std::int64_t>(row, "product_interaction_id");
  if (!interaction_id) return std::unexpected(std::move(interaction_id.error()));
  auto status_text = column<std::string>(row, "completion_status");
  if (!status_text) return std::unexpected(std::move(status_text.error()));
  auto status = parse_completion_status(*status_text);
  if (!status) return std::unexpected(std::move(status.error()));
  return StagedConversationTurnSummary{.source_turn_id = std::move(*source_turn_id),
                                       .sequence = static_cast<std::uint32_t>(*sequence),
                                       .product_interaction_id = product::InteractionId{*interaction_id},
                                       .completion_status = *status};
}

// An import that is absent, already published or without a thread gives an empty optional, not an
// error. The turns are read by a second statement, so the caller's session has to give both
// statements one view of the data.
Result<std::optional<StagedConversationImport>> staged_import(Session& session, std::string_view import_id) {
  // One thread per import; a second row adds nothing.
  auto staged = fetch_optional_row<StagedImportRow>(session, staged_import_sql, import_id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  std::optional<StagedConversationImport> found = std::move(*staged);
  if (!found) return std::nullopt;
  auto turns = rows_of<StagedConversationTurnSummary>(session, staged_turns_sql, staged_turn_from_row, import_id);
  if (!turns) return std::unexpected(std::move(turns.error()));
  found->turns = std::move(*turns);
  return found;
}

// An ordinary thread, or one whose import still stages, has no matching row; the optional tells
// that apart from a failed read.
Result<std::optional<std::string>> imported_header_json(Session& session, product::ThreadId thread_id) {
  return fetch_scalar<std::string>(session, imported_header_sql, thread_id);
}

// Writes the turn without its text and without copying the turn. The text is moved into the guard,
// the JSON is built while turn.text is empty, and the guard's destructor moves the text back after
// the result exists, also when writing throws. Nothing else may use the turn during the call,
// since it would see the empty text.
std::string stored_turn_json(conversation_export::ConversationExportTurn& turn) {
  struct TextPutBack {
    conversation_export::ConversationExportTurn& turn;
    std::string text;
    ~TextPutBack() { turn.text = std::move(text); }
  } held{.turn = turn, .text = std::exchange(turn.text, std::string())};
  return json::write_text(turn);
}

// Unlike staged_import, a missing turn is an error here. An import that has left staging gives the
// same row_not_found as an unknown turn id.
Result<conversation_export::ConversationExportTurn> staged_turn(Session& session, std::string_view import_id,
                                                                std::string_view source_turn_id) {
  auto turns = rows_of<conversation_export::ConversationExportTurn>(session, staged_turn_sql, stored_turn_from_row,
                                                                    import_id, source_turn_id);
  if (!turns) return std::unexpected(std::move(turns.error()));
  if (turns->empty()) return std::unexpected(row_not_found());
  return std::move(turns->front());
}

// The thread has to go first: its delete looks for the staging import row, and with that row
// already gone it would match nothing and leave the thread behind.
Result<void> remove_staged_import(Session& session, std::string_view import_id) {
  auto threads = session.execute(remove_staged_thread_sql, import_id);
  if (!threads) return std::unexpected(StorageError::database(std::move(threads.error())));
  auto imports = session.execute(remove_staged_import_sql, import_id);
  if (!imports) return std::unexpected(StorageError::database(std::move(imports.error())));
  // Both deletes must have hit exactly one row. With a thread count of 1 and an import count of 0,
  // for example, the thread is already deleted when the refusal returns, so the caller must roll
  // back on an error.
  if (*threads != 1 || *imports != 1) return std::unexpected(StorageError::incompatible_schema(not_staged));
  return {};
}

Result<PublishedConversationTurn> published_turn_from_row(const Row& row) {
  auto source_turn_id = column<std::string>(row, "source_turn_id");
  if (!source_turn_id) return std::unexpected(std::move(source_turn_id.error()));
  auto interaction_id = column<std::int64_t>(row, "product_interaction_id");
  if (!interaction_id) return std::unexpected(std::move(interaction_id.error()));
  // Two layers are at work: the outer result says whether the column could be read, the inner
  // optional whether it holds a node id or NULL. A NULL is passed on as a turn without a graph
  // node.
  auto graph_node_id = column<std::optional<std::int64_t>>(row, "graph_node_id");
  if (!graph_node_id) return std::unexpected(std::move(graph_node_id.error()));
  // The status stays as the stored text and is not checked against the known statuses, whereas
  // staged_turn_from_row parses it.
  auto status = column<std::string>(row, "completion_status");
  if (!status) return std::unexpected(std::move(status.error()));
  return PublishedConversationTurn{.source_turn_id = std::move(*source_turn_id),
                                   .product_interaction_id = product::InteractionId{*interaction_id},
                                   .graph_node_id = *graph_node_id,
                                   .completion_status = std::move(*status)};
}

// Lists the imports with the latest created_at first, reading all import rows before any turns. It
// then runs one turn query for each import, so 20 imports take 21 queries, and a failure in any of
// them discards the whole list.
Result<std::vector<PublishedConversationImport>> published_imports(Session& session) {
  auto imports = rows_of<PublishedConversationImport>(
      session, published_imports_sql, [](const Row& row) -> Result<PublishedConversationImport> {
        auto id = column<std::string>(row, "id");
        if (!id) return std::unexpected(std::move(id.error()));
        auto source_sha256 = column<std::string>(row, "source_sha256");
        if (!source_sha256) return std::unexpected(std::move(source_sha256.error()));
        auto header_json = column<std::string>(row, "header_json");
        if (!header_json) return std::unexpected(std::move(header_json.error()));
        auto thread_id = column<std::int64_t>(row, "thread_id");
        if (!thread_id) return std::unexpected(std::move(thread_id.error()));
        return PublishedConversationImport{.id = std::move(*id),
                                           .source_sha256 = std::move(*source_sha256),
                                           .header_json = std::move(*header_json),
                                           .thread_id = *thread_id,
                                           .turns = {}};
      });
  if (!imports) return imports;
  // The loop needs a reference, because the turns are filled into the records that are returned.
  for (auto& published : *imports) {
    auto turns =
        rows_of<PublishedConversationTurn>(session, published_turns_sql, published_turn_from_row, published.id);
    if (!turns) return std::unexpected(std::move(turns.error()));
    published.turns = std::move(*turns);
  }
  return imports;
}

// Content that no longer parses is a serialization error and ends the whole read, so a damaged row
// is not skipped.
Result<conversation_export::ExportVisualAssetContent> asset_content_from_row(const Row& row) {
  auto text = column<std::string>(row, "content_json");
  if (!text) return std::unexpected(std::move(text.error()));
  auto content = json::read_text<conversation_export::ExportVisualAssetContent>(*text, json::Profile::app);
  if (!content) return std::unexpected(serialization(content.error()));
  return std::move(*content);
}

Result<std::vector<conversation_export::ExportVisualAssetContent>> imported_asset_contents(
    Session& session, product::ThreadId thread_id) {
  return rows_of<conversation_export::ExportVisualAssetContent>(session, imported_asset_contents_sql,
                                                                asset_content_from_row, thread_id);
}

// Builds one record from two JSON columns and the interaction's text. The version is checked
// first, so a row with a bad version fails before any JSON is parsed.
Result<ImportedTurnExportRecord> imported_turn_export_record_from_row(const Row& row) {
  auto version = column<std::int64_t>(row, "export_version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version < 0 || *version > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    // Index 4 is the zero-based place of export_version in imported_turns_sql, after the
    // interaction id, turn id, origin and completion. The number is fixed in the text, so
    // reordering that SELECT means changing it here too.
    return std::unexpected(StorageError::database(
        SqliteError::column("Integer " + std::to_string(*version) + " is out of range at index 4")));
  }
  auto interaction_id = column<std::int64_t>(row, "product_interaction_id");
  if (!interaction_id) return std::unexpected(std::move(interaction_id.error()));
  auto source_turn_id = column<std::string>(row, "source_turn_id");
  if (!source_turn_id) return std::unexpected(std::move(source_turn_id.error()));
  auto origin_json = column<std::string>(row, "source_origin_json");
  if (!origin_json) return std::unexpected(std::move(origin_json.error()));
  auto origin = json::read_text<conversation_export::ExportTurnOrigin>(*origin_json, json::Profile::app);
  if (!origin) return std::unexpected(serialization(origin.error()));
  auto completion = stored_turn_from_row(row);
  if (!completion) return std::unexpected(std::move(completion.error()));
  return ImportedTurnExportRecord{.product_interaction_id = *interaction_id,
                                  .source_turn_id = std::move(*source_turn_id),
                                  .source_origin = std::move(*origin),
                                  .source_completion = std::move(*completion),
                                  .export_version = static_cast<std::uint32_t>(*version)};
}

// A thread without a published import gives an empty list. The order is by interaction id, not by
// sequence as in the published listing.
Result<std::vector<ImportedTurnExportRecord>> imported_turn_export_records(Session& session,
                                                                           product::ThreadId thread_id) {
  return rows_of<ImportedTurnExportRecord>(session, imported_turns_sql, imported_turn_export_record_from_row,
                                           thread_id);
}

}  // namespace vostrek::app_server::storage::sqlite::conversation_imports

namespace vostrek::app_server::storage::sqlite {

boost::asio::awaitable<std::expected<std::optional<StagedConversationImport>, StorageError>>
SqliteProductStore::staged_conversation_import(std::string import_id) const {
  // The lambda borrows import_id, which is safe across the suspension because the parameter is
  // taken by value and lives in the coroutine's frame until the read is done.
  auto work = [&](vostrek::sqlite::Session& session) {
    return conversation_imports::staged_import(session, import_id);
  };
  auto staged = co_await read<std::optional<StagedConversationImport>>(work);
  co_return staged;
}

boost::asio::awaitable<std::expected<std::vector<PublishedConversationImport>, StorageError>>
SqliteProductStore::published_conversation_imports() const {
  auto work = [](vostrek::sqlite::Session& session) { return conversation_imports::published_imports(session); };
  auto published = co_await read<std::vector<PublishedConversationImport>>(work);
  co_return published;
}

}  // namespace vostrek::app_server::storage::sqlite

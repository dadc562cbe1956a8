/*
 * Keeps a thread's draft of answered input actions: a header row with revision and timestamp, and
 * one row per answered occurrence. Commit and detach compare the caller's expected revision with
 * the stored one, while consuming matches the captured answers themselves; a change to the answers
 * raises the revision by one and takes a fresh timestamp. Repeats of the latest commit or detach
 * succeed without writing. The `_on` functions work on a session the caller controls, and the
 * awaitables at the end run them inside the store's reads and writes, then return the draft.
 */
#include "app_server/storage/sqlite/input_drafts.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/json/unwritable.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::storage::sqlite::input_drafts {

namespace input_drafts_detail {

template <class T>
using Result = std::expected<T, StorageError>;

// Zero and negative ids are refused with the caller's text as IncompatibleSchema, while a column
// that cannot be read keeps its own error. attachment_from_row relies on this check when it builds
// ids without checking them again.
Result<std::int64_t> positive_column(const vostrek::sqlite::Row& row, std::string_view name, std::string_view refusal) {
  auto value = column<std::int64_t>(row, name);
  if (!value) return value;
  if (*value <= 0) return std::unexpected(StorageError::incompatible_schema(refusal));
  return value;
}

using vostrek::sqlite::Session;

StorageError database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

constexpr std::string_view header_sql = "SELECT revision,updated_at FROM action_input_drafts WHERE thread_id=?1";
// Ordering by the whole occurrence key gives a thread's answers the same order on each read,
// whatever order they were committed in.
constexpr std::string_view attachments_sql =
    "SELECT presenting_interaction_node_id,presenting_layer_id,action_id,source_node_id,action_json,value_json,"
    "committed_at FROM action_input_attachments WHERE thread_id=?1 "
    "ORDER BY presenting_interaction_node_id,presenting_layer_id,action_id";
// Threads that came from an import carry a conversation_import_id and so never match: for composer
// writes they are as good as missing. The selected time becomes the floor for the next draft
// timestamp.
constexpr std::string_view writable_thread_sql =
    "SELECT updated_at FROM threads WHERE id=?1 AND conversation_import_id IS NULL";
constexpr std::string_view raise_revision_sql =
    "UPDATE action_input_drafts SET revision=revision+1,updated_at=?1 WHERE thread_id=?2 AND revision=?3";

std::string missing_thread_text(product::ThreadId thread_id) {
  return "thread " + std::to_string(thread_id) + " is missing or immutable";
}

// The `updated_at` of a thread that takes composer writes, or `refusal`.
Result<std::string> writable_thread_updated_at(Session& session, product::ThreadId thread_id,
                                               const std::string& refusal) {
  // Two layers to unwrap: the outer one is a failed query, the inner one a query that found no
  // writable thread.
  auto found = fetch_scalar<std::string>(session, writable_thread_sql, thread_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(StorageError::incompatible_schema(refusal));
  return std::move(**found);
}

using U128 = unsigned __int128;
constexpr U128 u128_max = ~static_cast<U128>(0);

// An unsigned 128-bit decimal with one optional leading "+"; 0 for anything
// else, an overflow included.
U128 u128_or_zero(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  U128 value = 0;
  for (const char c : text) {
    // One foreign character voids the whole text instead of ending the number: "+12" gives 12, but
    // "-3", "1.5" and "12 " all give 0.
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With a maximum
    // of 255 and a value of 25, digit 5 passes, since (255-5)/10 is 25, but digit 6 is refused,
    // since (255-6)/10 is 24.
    if (value > (u128_max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Digits come out lowest first and are reversed on return: 120 is collected as 0, 2, 1. Zero needs
// its own case, as the loop would leave the text empty.
std::string u128_text(U128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

std::optional<std::string> unwritable_members(const graph::ExtraMembers& extra) {
  for (const auto& member : extra) {
    if (auto fault = json::unwritable_reason(member.second)) return fault;
  }
  return std::nullopt;
}

// Compact JSON of `value`, refused when a string in it is not UTF-8 (the
// writer copies strings as they are).
template <class T>
Result<std::string> written(const T& value) {
  std::string out = json::write_text(value);
  // Testing the finished text covers each string at any depth in one pass, member names included.
  if (!vostrek::text::is_valid_utf8(out)) {
    return std::unexpected(StorageError::serialization("a JSON string is not valid UTF-8"));
  }
  return out;
}

// Turns SQLite's error into a storage error and passes the row count on. A count of 0 is no error
// here; a caller that cares has to look at it.
Result<std::int64_t> changed(std::expected<std::int64_t, vostrek::sqlite::SqliteError> count) {
  if (!count) return std::unexpected(database(std::move(count.error())));
  return *count;
}

// Subtracting from the smallest value would be signed overflow, which is undefined in C++, so that
// value is returned as it is; 5 gives 4.
std::int64_t minus_one_saturating(std::int64_t value) {
  return value == std::numeric_limits<std::int64_t>::min() ? value : value - 1;
}

}  // namespace input_drafts_detail

using input_drafts_detail::Result;
using input_drafts_detail::Session;

Result<graph::InputAction> parse_input_action(std::string_view text) {
  auto action = json::read_text<graph::InputAction>(text, json::Profile::app);
  if (!action) return std::unexpected(StorageError::serialization(action.error().with_path()));
  return std::move(*action);
}

Result<product::ActionInputValue> parse_input_value(std::string_view text) {
  auto value = json::read_text<product::ActionInputValue>(text, json::Profile::app);
  if (!value) return std::unexpected(StorageError::serialization(value.error().with_path()));
  return std::move(*value);
}

// Columns are read in turn and the first failure ends the row. The thread id and draft revision
// come from the caller: the query does not select them, and all answers of a draft share the
// header's revision.
Result<product::ActionInputAttachment> attachment_from_row(product::ThreadId thread_id, std::int64_t draft_revision,
                                                           const vostrek::sqlite::Row& row) {
  using input_drafts_detail::positive_column;
  using storage::sqlite::column;
  auto interaction = positive_column(row, "presenting_interaction_node_id", "invalid presenting interaction ID");
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  auto layer = positive_column(row, "presenting_layer_id", "invalid presenting layer ID");
  if (!layer) return std::unexpected(std::move(layer.error()));
  auto action_id = positive_column(row, "action_id", "invalid input action ID");
  if (!action_id) return std::unexpected(std::move(action_id.error()));
  // Unlike the three ids of the occurrence, this one is not required to be positive.
  auto source = column<std::int64_t>(row, "source_node_id");
  if (!source) return std::unexpected(std::move(source.error()));
  auto action_json = column<std::string>(row, "action_json");
  if (!action_json) return std::unexpected(std::move(action_json.error()));
  auto action = parse_input_action(*action_json);
  if (!action) return std::unexpected(std::move(action.error()));
  auto value_json = column<std::string>(row, "value_json");
  if (!value_json) return std::unexpected(std::move(value_json.error()));
  auto value = parse_input_value(*value_json);
  if (!value) return std::unexpected(std::move(value.error()));
  auto committed_at = column<std::string>(row, "committed_at");
  if (!committed_at) return std::unexpected(std::move(committed_at.error()));
  return product::ActionInputAttachment{
      .thread_id = thread_id,
      .occurrence = {graph::NodeId::unchecked(*interaction), graph::LayerId::unchecked(*layer),
                     graph::ActionId::unchecked(*action_id)},
      .source_node_id = *source,
      .action = std::move(*action),
      .value = std::move(*value),
      .committed_at = std::move(*committed_at),
      .draft_revision = draft_revision,
  };
}

// Writes a JSON array in the order given; no attachments give an empty array. The thread id and
// draft revision are left out of the elements, so submission_attachments must be handed both to
// rebuild the attachments.
Result<std::string> submission_json(const std::vector<product::ActionInputAttachment>& attachments) {
  // The writer cannot fail on records that were read or built as JSON
  // values; the error side stays for the callers' one road.
  std::string text;
  json::Writer writer(text);
  writer.begin_array();
  for (const auto& attachment : attachments) {
    const SubmittedAttachment element{.occurrence = attachment.occurrence,
                                      .source_node_id = attachment.source_node_id,
                                      .action = attachment.action,
                                      .value = attachment.value,
                                      .committed_at = attachment.committed_at};
    json::write(writer, element);
  }
  writer.end_array();
  return text;
}

// The inverse of submission_json: each element gets back the thread id and the one revision passed
// in, or 0 when there is none. One unreadable element fails the whole list.
Result<std::vector<product::ActionInputAttachment>> submission_attachments(
    product::ThreadId thread_id, std::optional<std::int64_t> input_draft_revision, std::string_view attachments_json) {
  auto elements = json::read_text<std::vector<SubmittedAttachment>>(attachments_json, json::Profile::app);
  if (!elements) return std::unexpected(StorageError::serialization(elements.error().with_path()));
  std::vector<product::ActionInputAttachment> attachments;
  attachments.reserve(elements->size());
  for (auto& element : *elements) {
    attachments.push_back({.thread_id = thread_id,
                           .occurrence = element.occurrence,
                           .source_node_id = element.source_node_id,
                           .action = std::move(element.action),
                           .value = std::move(element.value),
                           .committed_at = std::move(element.committed_at),
                           .draft_revision = input_draft_revision.value_or(0)});
  }
  return attachments;
}

// Commit stores these texts, and both the repeat check and consume_invocation_inputs_on compare
// them with the stored ones as plain text. All must go through this function: if the same answer
// were written differently, a repeated commit would look like a conflict and a captured answer
// would no longer match its row.
Result<AnswerTexts> answer_texts(const graph::InputAction& action, const product::ActionInputValue& value) {
  // Generic members are checked before writing: the writer has no text for
  // a binary or discarded value.
  auto fault = input_drafts_detail::unwritable_members(action.extra);
  for (const auto& option : action.options) {
    // Keeps the first fault found. Without the break, a later option with clean members would
    // overwrite `fault` with none and the faulty action would go on to the writer.
    if (fault) break;
    fault = input_drafts_detail::unwritable_members(option.extra);
  }
  if (fault) return std::unexpected(StorageError::serialization(*fault));
  auto action_json = input_drafts_detail::written(action);
  if (!action_json) return std::unexpected(std::move(action_json.error()));
  auto value_json = input_drafts_detail::written(value);
  if (!value_json) return std::unexpected(std::move(value_json.error()));
  return AnswerTexts{.action_json = std::move(*action_json), .value_json = std::move(*value_json)};
}

// None means the thread has no draft row, which the writers below treat as revision 0.
Result<std::optional<DraftHeader>> read_draft_header(Session& session, product::ThreadId thread_id) {
  using input_drafts_detail::database;
  struct HeaderRow {
    static std::expected<DraftHeader, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
      ColumnReader columns(row);
      return columns.finish(DraftHeader{.revision = columns.get<std::int64_t>("revision"),
                                        .updated_at = columns.get<std::string>("updated_at")});
    }
  };
  return fetch_optional_row<HeaderRow>(session, input_drafts_detail::header_sql, thread_id);
}

Result<product::ActionInputDraft> load_draft_after_header(Session& session, product::ThreadId thread_id,
                                                          std::optional<DraftHeader> header) {
  using input_drafts_detail::database;
  product::ActionInputDraft draft{.thread_id = thread_id};
  // Without a header the attachments are not queried at all: the draft goes back with just its
  // thread id set.
  if (!header) return draft;
  draft.revision = header->revision;
  draft.updated_at = std::move(header->updated_at);
  // Captures the header's revision, so each attachment carries the same revision as the draft that
  // holds it.
  auto read_attachment = [thread_id, revision = draft.revision](const vostrek::sqlite::Row& row) {
    return attachment_from_row(thread_id, revision, row);
  };
  auto attachments = fetch_rows_with(session, read_attachment, input_drafts_detail::attachments_sql, thread_id);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  draft.attachments = std::move(*attachments);
  return draft;
}

// Header and answers are read by two statements. They should share one transaction, or a write
// between them could pair an old revision with newer answers.
Result<product::ActionInputDraft> load_draft_on(Session& session, product::ThreadId thread_id) {
  auto header = read_draft_header(session, thread_id);
  if (!header) return std::unexpected(std::move(header.error()));
  return load_draft_after_header(session, thread_id, std::move(*header));
}

// Stricter than load_draft_on, which returns an empty draft for a thread without a header, even
// one that does not exist. Here a missing or imported thread is refused before the draft is read.
Result<product::ActionInputDraft> action_input_draft_on(Session& session, product::ThreadId thread_id) {
  auto exists = vostrek::sqlite::fetch_exists<StorageError>(
      session, "SELECT EXISTS(SELECT 1 FROM threads WHERE id=?1 AND conversation_import_id IS NULL)", thread_id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    return std::unexpected(StorageError::incompatible_schema(input_drafts_detail::missing_thread_text(thread_id)));
  }
  return load_draft_on(session, thread_id);
}

// Picks a lower bound beyond both the thread's time and the draft's last one. With a floor of 100
// and a stored 105 the bound is 106; with no draft row it is 101. A time that does not read as a
// plain number counts as 0.
Result<std::string> next_draft_timestamp(Session& session, std::string_view floor, product::ThreadId thread_id) {
  using namespace input_drafts_detail;
  auto stored =
      fetch_scalar<std::string>(session, "SELECT updated_at FROM action_input_drafts WHERE thread_id=?1", thread_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const U128 later = std::max(u128_or_zero(floor), *stored ? u128_or_zero(**stored) : U128{0});
  // Adding one to the largest value would wrap to 0 and let the draft's time run backwards.
  if (later == u128_max) return std::unexpected(StorageError::incompatible_schema("Input confirmation epoch overflow"));
  return interactions::monotonic_timestamp(u128_text(later + 1));
}

// The order matters: thread, stored revision, answer texts, repeat check and conflict check all
// come before the first write, so a refusal up to that point has changed nothing.
Result<void> commit_action_input_attachment_on(Session& session, product::ThreadId thread_id,
                                               std::int64_t expected_revision,
                                               const product::ActionInputAttachment& attachment) {
  using namespace input_drafts_detail;
  auto thread_updated_at = writable_thread_updated_at(session, thread_id, missing_thread_text(thread_id));
  if (!thread_updated_at) return std::unexpected(std::move(thread_updated_at.error()));
  auto header = read_draft_header(session, thread_id);
  if (!header) return std::unexpected(std::move(header.error()));
  // A thread without a draft row counts as revision 0, so its first commit must expect 0 and
  // creates the row at revision 1.
  const std::int64_t current = *header ? (*header)->revision : 0;
  auto texts = answer_texts(attachment.action, attachment.value);
  if (!texts) return std::unexpected(std::move(texts.error()));
  const auto& at = attachment.occurrence;
  const auto interaction = at.presenting_interaction_node_id.value();
  const auto layer = at.presenting_layer_id.value();
  const auto action_id = at.action_id.value();

  // Compares only the action and the value. A differing source node or commit time does not make a
  // repeat into a new answer.
  bool same_answer = false;
  {
    struct AnswerRow {
      std::string action_json;
      std::string value_json;
      static std::expected<AnswerRow, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
        ColumnReader columns(row);
        return columns.finish(AnswerRow{.action_json = columns.get<std::string>("action_json"),
                                        .value_json = columns.get<std::string>("value_json")});
      }
    };
    auto stored = fetch_optional_row<AnswerRow>(
        session,
        "SELECT action_json,value_json FROM action_input_attachments WHERE thread_id=?1 AND "
        "presenting_interaction_node_id=?2 AND presenting_layer_id=?3 AND action_id=?4",
        thread_id, interaction, layer, action_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) {
      same_answer = (*stored)->action_json == texts->action_json && (*stored)->value_json == texts->value_json;
    }
  }
  // The repeat of the commit that made the current revision.
  if (same_answer && expected_revision == minus_one_saturating(current)) return {};
  // Has to follow the repeat check, because a repeat arrives with an outdated revision. At
  // revision 5 with the same answer stored, expecting 4 succeeds without writing, while expecting
  // 4 with a different answer is a conflict. Expecting 5 passes here and makes revision 6, even if
  // the answer is unchanged.
  if (expected_revision != current) {
    return std::unexpected(input_draft_conflict(revision_conflict_code, commit_conflict_message));
  }

  // One stamp serves both the header and the answer row. The `committed_at` inside the passed
  // attachment is not used.
  auto stamp = next_draft_timestamp(session, *thread_updated_at, thread_id);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  // Under the write lock the revision cannot have moved since it was read.
  auto raised =
      current > 0
          ? changed(session.execute(raise_revision_sql, *stamp, thread_id, current))
          : changed(session.execute("INSERT INTO action_input_drafts(thread_id,revision,updated_at) VALUES (?1,1,?2)",
                                    thread_id, *stamp));
  if (!raised) return std::unexpected(std::move(raised.error()));
  // An occurrence holds at most one answer: committing again replaces the source node, texts and
  // commit time of the existing row instead of adding a second.
  auto stored = changed(session.execute(
      "INSERT INTO action_input_attachments(thread_id,presenting_interaction_node_id,presenting_layer_id,action_id,"
      "source_node_id,action_json,value_json,committed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8) "
      "ON CONFLICT(thread_id,presenting_interaction_node_id,presenting_layer_id,action_id) DO UPDATE SET "
      "source_node_id=excluded.source_node_id,action_json=excluded.action_json,value_json=excluded.value_json,"
      "committed_at=excluded.committed_at",
      thread_id, interaction, layer, action_id, attachment.source_node_id, texts->action_json, texts->value_json,
      *stamp));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// Removes one answer under the same thread and revision rules as a commit. Since the deleted row
// can no longer show that a request was already carried out, a receipt row records it instead.
Result<void> detach_action_input_attachment_on(Session& session, product::ThreadId thread_id,
                                               const graph::PresentingInputOccurrence& occurrence,
                                               std::int64_t expected_revision) {
  using namespace input_drafts_detail;
  auto thread_updated_at = writable_thread_updated_at(session, thread_id, missing_thread_text(thread_id));
  if (!thread_updated_at) return std::unexpected(std::move(thread_updated_at.error()));
  auto header = read_draft_header(session, thread_id);
  if (!header) return std::unexpected(std::move(header.error()));
  const std::int64_t current = *header ? (*header)->revision : 0;
  const auto interaction = occurrence.presenting_interaction_node_id.value();
  const auto layer = occurrence.presenting_layer_id.value();
  const auto action_id = occurrence.action_id.value();

  {
    struct ReceiptRow {
      static std::expected<std::int64_t, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
        return row.get<std::int64_t>("result_revision");
      }
    };
    // The receipt is looked up by the revision the request expected. A detach that expected 5 left
    // 6 as its result, so its repeat succeeds while the draft is at 6; once another write has made
    // it 7, the repeat falls through to the conflict below.
    auto result_revision = fetch_optional_row<ReceiptRow>(
        session,
        "SELECT result_revision FROM action_input_detach_receipts WHERE thread_id=?1 AND "
        "presenting_interaction_node_id=?2 AND presenting_layer_id=?3 AND action_id=?4 AND expected_revision=?5",
        thread_id, interaction, layer, action_id, expected_revision);
    if (!result_revision) return std::unexpected(std::move(result_revision.error()));
    // A repeat while the revision is still the one that detach made.
    if (*result_revision && **result_revision == current) return {};
  }
  // Comes after the receipt lookup for the same reason as in a commit: a genuine repeat no longer
  // matches the current revision.
  if (expected_revision != current) {
    return std::unexpected(input_draft_conflict(revision_conflict_code, detach_conflict_message));
  }
  auto deleted = changed(session.execute(
      "DELETE FROM action_input_attachments WHERE thread_id=?1 AND presenting_interaction_node_id=?2 AND "
      "presenting_layer_id=?3 AND action_id=?4",
      thread_id, interaction, layer, action_id));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Nothing was attached, so the draft has not changed: the revision stays and no receipt is
  // written. A repeat with the same revision simply ends here again.
  if (*deleted == 0) return {};

  auto stamp = next_draft_timestamp(session, *thread_updated_at, thread_id);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  auto raised = changed(session.execute(raise_revision_sql, *stamp, thread_id, current));
  if (!raised) return std::unexpected(std::move(raised.error()));
  // The expected revision equals the current one by now, so adding one gives exactly the revision
  // the raise above has set, for example 5 and 6.
  auto receipt = changed(session.execute(
      "INSERT INTO action_input_detach_receipts(thread_id,presenting_interaction_node_id,presenting_layer_id,"
      "action_id,expected_revision,result_revision) VALUES (?1,?2,?3,?4,?5,?6)",
      thread_id, interaction, layer, action_id, expected_revision, expected_revision + 1));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return {};
}

// Takes the answers an invocation used out of the draft. No revision is expected: an answer
// changed since it was captured just fails to match and stays, without an error.
Result<product::ActionInputDraft> consume_invocation_inputs_on(
    Session& session, product::ThreadId thread_id, std::span<const product::ActionInputAttachment> attachments) {
  using namespace input_drafts_detail;
  auto thread_updated_at =
      writable_thread_updated_at(session, thread_id, "Invocation input thread is missing or immutable");
  if (!thread_updated_at) return std::unexpected(std::move(thread_updated_at.error()));
  bool any_deleted = false;
  for (const auto& attachment : attachments) {
    // Checked per attachment inside the loop, so earlier ones may already be deleted when this
    // refuses; the caller must then roll back.
    if (attachment.thread_id != thread_id) {
      return std::unexpected(StorageError::incompatible_schema("Invocation input belongs to another thread"));
    }
    auto texts = answer_texts(attachment.action, attachment.value);
    if (!texts) return std::unexpected(std::move(texts.error()));
    // Only an answer that is still exactly the captured one goes.
    auto deleted = changed(session.execute(
        "DELETE FROM action_input_attachments WHERE thread_id=?1 AND presenting_interaction_node_id=?2 AND "
        "presenting_layer_id=?3 AND action_id=?4 AND source_node_id=?5 AND action_json=?6 AND value_json=?7 AND "
        "committed_at=?8",
        thread_id, attachment.occurrence.presenting_interaction_node_id.value(),
        attachment.occurrence.presenting_layer_id.value(), attachment.occurrence.action_id.value(),
        attachment.source_node_id, texts->action_json, texts->value_json, attachment.committed_at));
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    // Accumulates over the loop, so a later attachment that matches nothing, such as a duplicate
    // in the list, does not hide an earlier deletion.
    any_deleted = any_deleted || *deleted > 0;
  }
  // The whole batch counts as one change: removing three answers takes revision 5 to 6, not 8. If
  // nothing was removed, revision and time stay as they are.
  if (any_deleted) {
    auto stamp = next_draft_timestamp(session, *thread_updated_at, thread_id);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    // No revision condition here, since this function has not read one; the increment applies to
    // whatever is stored.
    auto raised = changed(session.execute(
        "UPDATE action_input_drafts SET revision=revision+1,updated_at=?1 WHERE thread_id=?2", *stamp, thread_id));
    if (!raised) return std::unexpected(std::move(raised.error()));
  }
  // Read on the same session, so the returned draft already shows the deletions and the raised
  // revision.
  return load_draft_on(session, thread_id);
}

namespace input_drafts_detail {

// The store is a parameter so that the coroutine's frame keeps its state.
boost::asio::awaitable<Result<product::ActionInputDraft>> read_draft(SqliteProductStore store,
                                                                     product::ThreadId thread_id, bool check_thread) {
  // Runs header and answers inside one store read. `check_thread` decides whether a missing or
  // imported thread is an error or just an empty draft.
  auto read = [thread_id, check_thread](Session& transaction) {
    return check_thread ? action_input_draft_on(transaction, thread_id) : load_draft_on(transaction, thread_id);
  };
  auto reading = store.read<product::ActionInputDraft>(std::move(read));
  co_return co_await std::move(reading);
}

// The draft is read after the commit that holds the write, in a read of its
// own, so it may already show a later writer's change.
template <class Work>
boost::asio::awaitable<Result<product::ActionInputDraft>> write_then_read(SqliteProductStore store,
                                                                          product::ThreadId thread_id, Work work) {
  VOSTREK_CO_TRY(written, store.write<void>(std::move(work)));
  // The thread check is left off because the write has already made it; a thread removed in
  // between then gives an empty draft instead of an error.
  auto reading = read_draft(store, thread_id, false);
  co_return co_await std::move(reading);
}

}  // namespace input_drafts_detail

// Not a coroutine itself: read_draft takes the store by value, so the reference has to stay valid
// only during this call, not until the result is awaited.
boost::asio::awaitable<Result<product::ActionInputDraft>> load_draft(const SqliteProductStore& store,
                                                                     product::ThreadId thread_id) {
  return input_drafts_detail::read_draft(store, thread_id, false);
}

// Differs from load_draft in refusing a thread that is missing or imported.
boost::asio::awaitable<Result<product::ActionInputDraft>> action_input_draft(const SqliteProductStore& store,
                                                                             product::ThreadId thread_id) {
  return input_drafts_detail::read_draft(store, thread_id, true);
}

boost::asio::awaitable<Result<product::ActionInputDraft>> commit_action_input_attachment(
    const SqliteProductStore& store, product::ThreadId thread_id, std::int64_t expected_revision,
    product::ActionInputAttachment attachment) {
  // The attachment is moved into the closure, which owns it for as long as the write needs it. The
  // closure is not mutable, so running it leaves the attachment unchanged.
  auto work = [thread_id, expected_revision, attachment = std::move(attachment)](Session& transaction) {
    return commit_action_input_attachment_on(transaction, thread_id, expected_revision, attachment);
  };
  return input_drafts_detail::write_then_read(store, thread_id, std::move(work));
}

boost::asio::awaitable<Result<product::ActionInputDraft>> detach_action_input_attachment(
    const SqliteProductStore& store, product::ThreadId thread_id, graph::PresentingInputOccurrence occurrence,
    std::int64_t expected_revision) {
  // Holds copies of its inputs, so nothing the caller owns has to outlive the call while the write
  // waits to run.
  auto work = [thread_id, occurrence, expected_revision](Session& transaction) {
    return detach_action_input_attachment_on(transaction, thread_id, occurrence, expected_revision);
  };
  return input_drafts_detail::write_then_read(store, thread_id, std::move(work));
}

}  // namespace vostrek::app_server::storage::sqlite::input_drafts

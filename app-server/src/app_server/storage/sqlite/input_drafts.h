#pragma once
// The thread's composer answers: the draft with its revision, the commits
// and detaches of the composer under optimistic concurrency, their
// consumption by an action invocation, and the JSON of a submission
// receipt. Functions taking a session run on the transaction their caller
// passes and never begin, commit or roll back; those taking the store run
// in transactions of their own.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/interaction_input.h"
#include "app_server/storage/storage_error.h"
#include "graph/model/input_action.h"
#include "support/async/awaitable_fwd.h"
#include "support/json/shape.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}  // namespace vostrek::app_server::storage::sqlite

namespace vostrek::app_server::storage::sqlite::input_drafts {

// The conflicts of a composer write whose expected revision is not the
// draft's current one.
inline constexpr std::string_view revision_conflict_code = "input_draft_revision_conflict";
inline constexpr std::string_view commit_conflict_message =
    "This interaction-input draft changed in another renderer state. Reload it before committing.";
inline constexpr std::string_view detach_conflict_message =
    "This interaction-input draft changed in another renderer state. Reload it before detaching.";

// The `action_json` and `value_json` texts that a commit stores for an
// answer, and that a consumption compares byte for byte: compact JSON.
// Serialization when the records hold what has no JSON text.
struct AnswerTexts {
  std::string action_json;
  std::string value_json;
};
[[nodiscard]] std::expected<AnswerTexts, StorageError> answer_texts(const graph::InputAction& action,
                                                                    const product::ActionInputValue& value);

// The header row of `action_input_drafts`.
struct DraftHeader {
  std::int64_t revision = 0;
  std::string updated_at;

  friend bool operator==(const DraftHeader&, const DraftHeader&) = default;
};

// "SELECT revision,updated_at FROM action_input_drafts WHERE thread_id=?1";
// none without a row.
[[nodiscard]] std::expected<std::optional<DraftHeader>, StorageError> read_draft_header(
    vostrek::sqlite::Session& session, product::ThreadId thread_id);

// The draft from a header already read: without one the empty draft
// (revision 0, no time, no answers) and no statement; with one, its answers
// by occurrence, each through attachment_from_row with the header's
// revision. The first row that fails fails the read.
[[nodiscard]] std::expected<product::ActionInputDraft, StorageError> load_draft_after_header(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, std::optional<DraftHeader> header);

// Header then answers, on the caller's transaction (one snapshot).
[[nodiscard]] std::expected<product::ActionInputDraft, StorageError> load_draft_on(vostrek::sqlite::Session& session,
                                                                                   product::ThreadId thread_id);

// The same after checking that the thread exists and was not imported
// (IncompatibleSchema "thread <id> is missing or immutable").
[[nodiscard]] std::expected<product::ActionInputDraft, StorageError> action_input_draft_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id);

// The `updated_at` of the draft's next revision: one past the later of
// `floor` and the stored `updated_at` (each an unsigned 128-bit decimal,
// one leading "+" allowed; anything else, or a missing row, counts as 0),
// never earlier than the clock. IncompatibleSchema "Input confirmation
// epoch overflow" when no later value exists.
[[nodiscard]] std::expected<std::string, StorageError> next_draft_timestamp(vostrek::sqlite::Session& session,
                                                                            std::string_view floor,
                                                                            product::ThreadId thread_id);

// Stores the answer of `attachment` (its occurrence, source node, action
// and value; its thread, time and revision are ignored) at
// `expected_revision`. A repeat of the commit that made the current
// revision, with the same action and value texts, writes nothing; another
// expected revision is ActionInputDraftConflict (commit_conflict_message).
// A missing or imported thread is IncompatibleSchema "thread <id> is
// missing or immutable".
[[nodiscard]] std::expected<void, StorageError> commit_action_input_attachment_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, std::int64_t expected_revision,
    const product::ActionInputAttachment& attachment);

// Removes the answer at `occurrence` at `expected_revision` and keeps a
// receipt, so that a repeat is answered as a replay while the revision is
// still the one the detach made. No answer there: nothing changes. Another
// expected revision is ActionInputDraftConflict (detach_conflict_message).
[[nodiscard]] std::expected<void, StorageError> detach_action_input_attachment_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, const graph::PresentingInputOccurrence& occurrence,
    std::int64_t expected_revision);

// Inside the caller's write transaction: removes each captured answer that
// is still exactly what the invocation captured (source node, action and
// value texts, committed time), raises the revision once when any went,
// and returns the draft read on the same session. IncompatibleSchema
// "Invocation input thread is missing or immutable" and "Invocation input
// belongs to another thread"; the caller's rollback undoes earlier
// deletions.
[[nodiscard]] std::expected<product::ActionInputDraft, StorageError> consume_invocation_inputs_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id,
    std::span<const product::ActionInputAttachment> attachments);

// The store forms. The reads run in one read transaction (plain BEGIN) of
// their own; `action_input_draft` checks the thread first. Commit and
// detach are one write each on the store's write road and answer the draft
// read after their commit.
[[nodiscard]] async::Awaitable<std::expected<product::ActionInputDraft, StorageError>> load_draft(
    const SqliteProductStore& store, product::ThreadId thread_id);
[[nodiscard]] async::Awaitable<std::expected<product::ActionInputDraft, StorageError>> action_input_draft(
    const SqliteProductStore& store, product::ThreadId thread_id);
[[nodiscard]] async::Awaitable<std::expected<product::ActionInputDraft, StorageError>> commit_action_input_attachment(
    const SqliteProductStore& store, product::ThreadId thread_id, std::int64_t expected_revision,
    product::ActionInputAttachment attachment);
[[nodiscard]] async::Awaitable<std::expected<product::ActionInputDraft, StorageError>> detach_action_input_attachment(
    const SqliteProductStore& store, product::ThreadId thread_id, graph::PresentingInputOccurrence occurrence,
    std::int64_t expected_revision);

// One element of a receipt's `attachments_json`. The schema's restore
// triggers read these members back by JSON path, so their names (two in
// snake_case) and nesting are fixed.
struct SubmittedAttachment {
  graph::PresentingInputOccurrence occurrence;
  std::int64_t source_node_id = 0;
  graph::InputAction action;
  product::ActionInputValue value;
  std::string committed_at;

  friend bool operator==(const SubmittedAttachment&, const SubmittedAttachment&) = default;
};

// Stored JSON texts: Serialization with the reader's message (and the
// failing member's path) when unreadable.
[[nodiscard]] std::expected<graph::InputAction, StorageError> parse_input_action(std::string_view text);
[[nodiscard]] std::expected<product::ActionInputValue, StorageError> parse_input_value(std::string_view text);

// One `action_input_attachments` row, by the column names
// `presenting_interaction_node_id`, `presenting_layer_id`, `action_id`,
// `source_node_id`, `action_json`, `value_json` and `committed_at`, read in
// that order. An occurrence id below 1 is IncompatibleSchema; a missing
// column or a value of the wrong type is Database.
[[nodiscard]] std::expected<product::ActionInputAttachment, StorageError> attachment_from_row(
    product::ThreadId thread_id, std::int64_t draft_revision, const vostrek::sqlite::Row& row);

// The receipt's `attachments_json`: one compact array, in the given order
// ("[]" for none).
[[nodiscard]] std::expected<std::string, StorageError> submission_json(
    const std::vector<product::ActionInputAttachment>& attachments);

// A receipt read back; each attachment gets the thread and the receipt's
// draft revision (0 when it has none). Unknown members are skipped; an
// element may also be the five member values as an array, in member order.
[[nodiscard]] std::expected<std::vector<product::ActionInputAttachment>, StorageError> submission_attachments(
    product::ThreadId thread_id, std::optional<std::int64_t> input_draft_revision, std::string_view attachments_json);

}  // namespace vostrek::app_server::storage::sqlite::input_drafts

namespace vostrek::json {

template <>
struct Shape<app_server::storage::sqlite::input_drafts::SubmittedAttachment> {
  using T = app_server::storage::sqlite::input_drafts::SubmittedAttachment;
  static constexpr std::string_view name = "SubmittedAttachment";
  static constexpr auto members =
      json::members(json::required("occurrence", &T::occurrence), json::required("source_node_id", &T::source_node_id),
                    json::required("action", &T::action), json::required("value", &T::value),
                    json::required("committed_at", &T::committed_at));
};

}  // namespace vostrek::json

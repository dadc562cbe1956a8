#pragma once
// The composer's node-context drafts and their confirmations: an open
// annotation of one occurrence of a graph node, resolved exactly once as
// confirmed or discarded; a confirmation stays pending in the composer until
// a send consumes it or the user dismisses it.
//
// Every `_on` function runs on the session its caller passes and never
// begins or commits; the store forms run the same body as one write (or,
// for the state, one read) of the store. Refusals are ContextDraftConflict
// with a fixed code and sentence; a missing or imported thread on save, an
// empty text found while confirming and an unsafe restore are
// IncompatibleSchema; an unreadable or unwritable snapshot is
// Serialization; a failing statement or an undecodable column is Database.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"
#include "graph/model/interaction_input.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::context_drafts {

// One open draft. Times are decimal Unix milliseconds.
struct NodeContextDraft {
  std::string id;
  product::ThreadId thread_id = 0;
  std::int64_t target_node_id = 0;
  std::int64_t source_interaction_node_id = 0;
  std::int64_t source_layer_id = 0;
  graph::InteractionInputNode target_node;
  std::string text;
  std::int64_t revision = 0;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const NodeContextDraft&, const NodeContextDraft&) = default;
};

// A confirmed resolution as the composer shows it: `text` is the composer
// text, `composer_revision` counts its edits.
struct NodeContextDraftConfirmation {
  std::string draft_id;
  product::ThreadId thread_id = 0;
  std::int64_t target_node_id = 0;
  std::int64_t source_interaction_node_id = 0;
  std::int64_t source_layer_id = 0;
  graph::InteractionInputNode target_node;
  std::string text;
  std::int64_t draft_revision = 0;
  std::int64_t composer_revision = 0;
  std::string resolved_at;

  friend bool operator==(const NodeContextDraftConfirmation&, const NodeContextDraftConfirmation&) = default;
};

// A thread's open drafts by creation (ties by id) and its pending
// confirmations by resolution (ties by draft id).
struct NodeContextDraftState {
  std::vector<NodeContextDraft> drafts;
  std::vector<NodeContextDraftConfirmation> confirmations;

  friend bool operator==(const NodeContextDraftState&, const NodeContextDraftState&) = default;
};

// A save as the composer route sends it, already checked: positive ids, a
// trimmed non-empty draft id, an expected revision of at least 1 when given,
// a snapshot of an accepted node with the target's id.
struct NodeContextDraftSave {
  product::ThreadId thread_id = 0;
  std::string draft_id;
  std::optional<std::int64_t> expected_revision;
  std::int64_t target_node_id = 0;
  std::int64_t source_interaction_node_id = 0;
  std::int64_t source_layer_id = 0;
  graph::InteractionInputNode target_node;
  std::string text;
};

// Row mappers, by column name. The draft reads `target_node_json`, `id`,
// `thread_id`, `target_node_id`, `source_interaction_node_id`,
// `source_layer_id`, parses the snapshot, then `text`, `revision`,
// `created_at`, `updated_at`. The confirmation reads `target_node_json`,
// `draft_id`, `thread_id`, the three target ids, parses the snapshot, then
// `text` (its queries select "composer_text AS text"), `draft_revision`,
// `composer_revision`, `resolved_at`; it does not read `outcome`. Ids are
// taken without a range check.
[[nodiscard]] std::expected<NodeContextDraft, StorageError> node_context_draft_from_row(
    const vostrek::sqlite::Row& row);
[[nodiscard]] std::expected<NodeContextDraftConfirmation, StorageError> node_context_draft_confirmation_from_row(
    const vostrek::sqlite::Row& row);

// Before a failed send gives its consumed confirmations back: refuses with
// IncompatibleSchema "restoring context confirmations would attach one node
// from multiple occurrences" when another live confirmation (pending, or
// consumed by the same interaction) attaches one of their nodes from another
// occurrence.
[[nodiscard]] std::expected<void, StorageError> ensure_context_confirmation_restore_safe(
    vostrek::sqlite::Session& session, product::InteractionId interaction_id);

// The draft as stored after the save; a replay (same text, stored revision
// one above the expected one, or 1 without one) writes nothing.
[[nodiscard]] std::expected<NodeContextDraft, StorageError> save_node_context_draft_on(
    vostrek::sqlite::Session& session, const NodeContextDraftSave& save);
// True when the draft is discarded now or was before; false when neither a
// draft nor a resolution of that id exists in the thread.
[[nodiscard]] std::expected<bool, StorageError> discard_node_context_draft_on(vostrek::sqlite::Session& session,
                                                                              product::ThreadId thread_id,
                                                                              const std::string& draft_id,
                                                                              std::int64_t expected_revision);
// The pending confirmation made of the draft's trimmed text; a pending
// confirmation of the same revision is returned without writing.
[[nodiscard]] std::expected<NodeContextDraftConfirmation, StorageError> confirm_node_context_draft_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, const std::string& draft_id,
    std::int64_t expected_revision);
// Replaces the composer text of a pending confirmation at the expected
// composer revision; the caller has trimmed the annotation and refused an
// empty one.
[[nodiscard]] std::expected<NodeContextDraftConfirmation, StorageError> update_pending_node_context_confirmation_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, const std::string& draft_id,
    std::int64_t expected_composer_revision, const std::string& annotation);
// Whether the pending confirmation at the expected composer revision was
// dismissed; false changes nothing.
[[nodiscard]] std::expected<bool, StorageError> dismiss_pending_node_context_confirmation_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, const std::string& draft_id,
    std::int64_t expected_composer_revision);
// The thread's drafts and pending confirmations; the caller checks that the
// thread is visible first. The first row that fails ends the read.
[[nodiscard]] std::expected<NodeContextDraftState, StorageError> node_context_draft_state_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id);

// The open draft of the thread with this id, or none.
[[nodiscard]] std::expected<std::optional<NodeContextDraft>, StorageError> node_context_draft_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, const std::string& draft_id);
// What an open resolution of the id says of a confirmation at
// `expected_revision`: none without one; the stored confirmation when it was
// confirmed at that revision; else ContextDraftConflict
// "context_draft_revision_conflict" (confirmed at another revision) or
// "context_draft_resolved" (discarded).
[[nodiscard]] std::expected<std::optional<NodeContextDraftConfirmation>, StorageError> confirmation_replay_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, const std::string& draft_id,
    std::int64_t expected_revision);

// The store forms: each body above as one write of the store (the state as
// one read), answered after its commit.
[[nodiscard]] async::Awaitable<std::expected<NodeContextDraft, StorageError>> save_node_context_draft(
    const SqliteProductStore& store, NodeContextDraftSave save);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> discard_node_context_draft(
    const SqliteProductStore& store, product::ThreadId thread_id, std::string draft_id, std::int64_t expected_revision);
[[nodiscard]] async::Awaitable<std::expected<NodeContextDraftConfirmation, StorageError>> confirm_node_context_draft(
    const SqliteProductStore& store, product::ThreadId thread_id, std::string draft_id, std::int64_t expected_revision);
[[nodiscard]] async::Awaitable<std::expected<NodeContextDraftConfirmation, StorageError>>
update_pending_node_context_confirmation(const SqliteProductStore& store, product::ThreadId thread_id,
                                         std::string draft_id, std::int64_t expected_composer_revision,
                                         std::string annotation);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> dismiss_pending_node_context_confirmation(
    const SqliteProductStore& store, product::ThreadId thread_id, std::string draft_id,
    std::int64_t expected_composer_revision);
[[nodiscard]] async::Awaitable<std::expected<NodeContextDraftState, StorageError>> node_context_draft_state(
    const SqliteProductStore& store, product::ThreadId thread_id);
[[nodiscard]] async::Awaitable<std::expected<std::optional<NodeContextDraft>, StorageError>> node_context_draft(
    const SqliteProductStore& store, product::ThreadId thread_id, std::string draft_id);
[[nodiscard]] async::Awaitable<std::expected<std::optional<NodeContextDraftConfirmation>, StorageError>>
confirmation_replay(const SqliteProductStore& store, product::ThreadId thread_id, std::string draft_id,
                    std::int64_t expected_revision);

}  // namespace vostrek::app_server::storage::sqlite::context_drafts

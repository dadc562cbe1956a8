#pragma once
// Rows of `annotations` and `annotation_revisions`. Rows are only inserted:
// a change of an annotation is a new numbered revision, appended under
// optimistic concurrency (SqliteProductStore::append_annotation_revision).
// Every function runs on the session its caller passes and never begins,
// commits or rolls back. Column reads fail as Database; unreadable JSON, a
// rating outside 0 to 255, an unknown state and an annotation without
// revisions as Serialization.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/annotations/annotation.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite::annotations {

// Compact JSON text for `anchor_json` and `evidence_refs_json`.
[[nodiscard]] std::expected<std::string, StorageError> json(const app_server::annotations::AnnotationAnchor& anchor);
[[nodiscard]] std::expected<std::string, StorageError> json(const std::vector<std::string>& evidence_refs);

// Reads a stored JSON column: `anchor_json` as an AnnotationAnchor,
// `navigation_context_json` as a json::SharedValue, `evidence_refs_json` as
// a std::vector<std::string>. A text that does not read is Serialization
// with the reader's message.
template <class T>
[[nodiscard]] std::expected<T, StorageError> from_json(std::string_view text);

// Inserts the `annotations` row of a new annotation; its id. The caller
// inserts its first revision with insert_revision in the same transaction.
[[nodiscard]] std::expected<std::int64_t, StorageError> insert_annotation(
    vostrek::sqlite::Session& session, std::int64_t thread_id, const app_server::annotations::AnnotationAnchor& anchor,
    std::string_view created_at);

// Inserts `revision` (with its own number) under `annotation_id`. Both JSON
// texts are made first; a failure of either writes nothing.
[[nodiscard]] std::expected<void, StorageError> insert_revision(
    vostrek::sqlite::Session& session, std::int64_t annotation_id,
    const app_server::annotations::AnnotationRevision& revision);

// The annotation `annotation_id` of `thread_id` with all its revisions, or
// none when the thread has no such annotation.
[[nodiscard]] std::expected<std::optional<app_server::annotations::Annotation>, StorageError> fetch_annotation(
    vostrek::sqlite::Session& session, std::int64_t thread_id, std::int64_t annotation_id);

// Every annotation of `thread_id`, by creation text then id; the first
// annotation that fails fails the list.
[[nodiscard]] std::expected<std::vector<app_server::annotations::Annotation>, StorageError> fetch_annotations(
    vostrek::sqlite::Session& session, std::int64_t thread_id);

// An annotation row (id, thread_id, anchor_json, created_at, by name)
// completed with its revisions, read on `session`.
[[nodiscard]] std::expected<app_server::annotations::Annotation, StorageError> annotation_from_row(
    vostrek::sqlite::Session& session, const vostrek::sqlite::Row& row);

// A revision row, by name.
[[nodiscard]] std::expected<app_server::annotations::AnnotationRevision, StorageError> revision_from_row(
    const vostrek::sqlite::Row& row);

// Appends `revision` as the number after `expected_revision`, which must be
// the annotation's latest; inside the caller's write transaction (begun
// with "BEGIN IMMEDIATE", so that the latest number read cannot change
// before the insert). A missing or foreign annotation and a stale expected
// revision are AnnotationConflict; the annotation after the append
// otherwise. The caller rolls back on failure.
[[nodiscard]] std::expected<app_server::annotations::Annotation, StorageError> append_revision(
    vostrek::sqlite::Session& session, std::int64_t thread_id, std::int64_t annotation_id,
    std::int64_t expected_revision, app_server::annotations::AnnotationRevision revision);

}  // namespace vostrek::app_server::storage::sqlite::annotations

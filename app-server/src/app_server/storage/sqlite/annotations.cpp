/*
 * Stores an annotation as one fixed row plus a growing list of numbered revisions, and reads the
 * two back as a whole record. A write passes from a SqliteProductStore method to a coroutine,
 * which hands a lambda to the store's write; the lambda checks its precondition, inserts, then
 * reads the annotation back on the same session. Every read of an annotation goes through
 * annotation_from_row, which runs a second query for the revisions. Expected failures travel as
 * StorageError values, while the two throws mark a broken invariant: an annotation just written
 * that cannot be found.
 */
#include "app_server/storage/sqlite/annotations.h"

#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/store.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::annotations {

namespace {

namespace records = vostrek::app_server::annotations;
using vostrek::sqlite::Row;
using vostrek::sqlite::Session;

// Failures are passed up by hand: a step's Result is tested and its error moved into a new
// std::unexpected, because the value types of the steps and of their callers differ.
template <class T>
using Result = std::expected<T, StorageError>;

// The trailing space is needed, since the fetches append their WHERE clause directly. The column
// names must stay those that annotation_from_row looks up.
constexpr std::string_view annotation_columns = "SELECT id,thread_id,anchor_json,created_at FROM annotations ";

// Reads one column by name and turns a failure into a Database error, so that the row readers can
// pass it up unchanged. A column that may be NULL, such as rating, is read with an optional T.
template <class T>
Result<T> annotation_column(const Row& row, std::string_view name) {
  auto value = row.get<T>(name);
  if (!value) return std::unexpected(StorageError::database(std::move(value.error())));
  return std::move(*value);
}

// An annotation's revisions are read while its row is held.
auto annotation_reader(Session& session) {
  // The session is captured by reference, so the reader must not outlive it; both fetches below
  // use the reader up before they return.
  return [&session](const Row& row) { return annotation_from_row(session, row); };
}

}  // namespace

Result<std::string> json(const records::AnnotationAnchor& anchor) { return vostrek::json::write_text(anchor); }

Result<std::string> json(const std::vector<std::string>& evidence_refs) {
  return vostrek::json::write_text(evidence_refs);
}

template <class T>
Result<T> from_json(std::string_view text) {
  auto read = vostrek::json::read_text<T>(text, vostrek::json::Profile::app);
  if (!read) return std::unexpected(StorageError::serialization(read.error().with_path()));
  return std::move(*read);
}

// The body of from_json stands in this source file, so these instantiations are what other
// translation units link against. A call with a further T compiles from the header but fails to
// link until a line for it is added here.
template Result<records::AnnotationAnchor> from_json<records::AnnotationAnchor>(std::string_view);
template Result<vostrek::json::SharedValue> from_json<vostrek::json::SharedValue>(std::string_view);
template Result<std::vector<std::string>> from_json<std::vector<std::string>>(std::string_view);

Result<std::int64_t> insert_annotation(Session& session, std::int64_t thread_id,
                                       const records::AnnotationAnchor& anchor, std::string_view created_at) {
  auto anchor_json = json(anchor);
  if (!anchor_json) return std::unexpected(std::move(anchor_json.error()));
  auto inserted = session.execute("INSERT INTO annotations(thread_id,anchor_json,created_at) VALUES (?1,?2,?3)",
                                  thread_id, *anchor_json, created_at);
  if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
  // This is the rowid of the session's latest insert, so it has to be read before anything else is
  // inserted, the first revision included.
  return session.last_insert_rowid();
}

Result<void> insert_revision(Session& session, std::int64_t annotation_id,
                             const records::AnnotationRevision& revision) {
  // The navigation context is written by the encoder of completion_executions but read back by
  // from_json as a SharedValue, so a change to that encoder must still produce text this reader
  // accepts.
  auto context = completion_executions::encode_json(revision.navigation_context);
  if (!context) return std::unexpected(std::move(context.error()));
  auto evidence = json(revision.evidence_refs);
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  // Widens the optional byte to the integer type that is bound, and keeps an absent rating absent:
  // a rating of 0 and no rating stay distinct in the table.
  const std::optional<std::int64_t> rating =
      revision.rating ? std::optional<std::int64_t>(*revision.rating) : std::nullopt;
  // Values bind by position, so their order must follow the column list. The revision number is
  // stored as given; choosing the next free one is left to append_revision and
  // create_annotation_on.
  auto inserted = session.execute(
      "INSERT INTO annotation_revisions(annotation_id,revision,author_id,author_display_name,comment,rating,state,"
      "navigation_context_json,evidence_refs_json,created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
      annotation_id, revision.revision, revision.author_id, revision.author_display_name, revision.comment, rating,
      revision.state.as_str(), *context, *evidence, revision.created_at);
  if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
  return {};
}

Result<std::optional<records::Annotation>> fetch_annotation(Session& session, std::int64_t thread_id,
                                                            std::int64_t annotation_id) {
  // Both ids stand in the WHERE clause, so an annotation 7 that belongs to thread 1 is not found
  // when asked for under thread 2.
  return fetch_optional_row_with(session, annotation_reader(session),
                                 std::string(annotation_columns) + "WHERE thread_id=?1 AND id=?2", thread_id,
                                 annotation_id);
}

Result<std::vector<records::Annotation>> fetch_annotations(Session& session, std::int64_t thread_id) {
  // The id breaks ties between equal creation texts, which keeps the order the same from one read
  // to the next. Each annotation costs a further statement for its revisions: three annotations
  // take four statements.
  return fetch_rows_with(session, annotation_reader(session),
                         std::string(annotation_columns) + "WHERE thread_id=?1 ORDER BY created_at,id", thread_id);
}

Result<records::Annotation> annotation_from_row(Session& session, const Row& row) {
  // The id comes first because the revision query needs it. The other columns follow that query,
  // so missing revisions are reported ahead of an unreadable anchor.
  auto id = annotation_column<std::int64_t>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));

  auto read_revision = [](const Row& revision_row) { return revision_from_row(revision_row); };
  auto revisions = fetch_rows_with(
      session, read_revision,
      "SELECT revision,author_id,author_display_name,comment,rating,state,navigation_context_json,"
      "evidence_refs_json,created_at FROM annotation_revisions WHERE annotation_id=?1 ORDER BY revision",
      *id);
  if (!revisions) return std::unexpected(std::move(revisions.error()));
  // The creating transaction inserts revision 1 along with the annotation row, so an empty list
  // means inconsistent data, not a new annotation. The early return also keeps the call of back()
  // below valid.
  if (revisions->empty()) {
    return std::unexpected(StorageError::serialization("annotation " + std::to_string(*id) + " has no revisions"));
  }

  auto thread_id = annotation_column<std::int64_t>(row, "thread_id");
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));
  auto anchor_text = annotation_column<std::string>(row, "anchor_json");
  if (!anchor_text) return std::unexpected(std::move(anchor_text.error()));
  auto anchor = from_json<records::AnnotationAnchor>(*anchor_text);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto created_at = annotation_column<std::string>(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));

  // The query sorts by ascending revision, so the last element holds the highest number: 1, 2, 3
  // gives 3. It is copied out before the vector is moved into the record.
  const std::int64_t latest = revisions->back().revision;
  return records::Annotation{.id = *id,
                             .thread_id = *thread_id,
                             .anchor = std::move(*anchor),
                             .created_at = std::move(*created_at),
                             .latest_revision = latest,
                             .revisions = std::move(*revisions)};
}

// Reads column by column and stops at the first failure; the record is built only after every
// column has been read, so a partly filled revision is never returned.
Result<records::AnnotationRevision> revision_from_row(const Row& row) {
  auto rating = annotation_column<std::optional<std::int64_t>>(row, "rating");
  if (!rating) return std::unexpected(std::move(rating.error()));
  // The range is tested before the cast to a byte at the end, where a stored 256 would otherwise
  // wrap to 0 and pass for a real rating. NULL skips the test and stays an absent rating.
  if (*rating && (**rating < 0 || **rating > 255)) {
    return std::unexpected(StorageError::serialization("stored annotation rating is out of range"));
  }
  auto revision = annotation_column<std::int64_t>(row, "revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto author_id = annotation_column<std::string>(row, "author_id");
  if (!author_id) return std::unexpected(std::move(author_id.error()));
  auto author_display_name = annotation_column<std::string>(row, "author_display_name");
  if (!author_display_name) return std::unexpected(std::move(author_display_name.error()));
  auto comment = annotation_column<std::string>(row, "comment");
  if (!comment) return std::unexpected(std::move(comment.error()));
  auto state_text = annotation_column<std::string>(row, "state");
  if (!state_text) return std::unexpected(std::move(state_text.error()));
  auto state = records::AnnotationState::from_database(*state_text);
  if (!state) return std::unexpected(StorageError::serialization(state.error()));
  auto context_text = annotation_column<std::string>(row, "navigation_context_json");
  if (!context_text) return std::unexpected(std::move(context_text.error()));
  auto context = from_json<vostrek::json::SharedValue>(*context_text);
  if (!context) return std::unexpected(std::move(context.error()));
  auto evidence_text = annotation_column<std::string>(row, "evidence_refs_json");
  if (!evidence_text) return std::unexpected(std::move(evidence_text.error()));
  auto evidence = from_json<std::vector<std::string>>(*evidence_text);
  if (!evidence) return std::unexpected(std::move(evidence.error()));
  auto created_at = annotation_column<std::string>(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));

  return records::AnnotationRevision{
      .revision = *revision,
      .author_id = std::move(*author_id),
      .author_display_name = std::move(*author_display_name),
      .comment = std::move(*comment),
      .rating = *rating ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(**rating)) : std::nullopt,
      .state = *state,
      .navigation_context = std::move(*context),
      .evidence_refs = std::move(*evidence),
      .created_at = std::move(*created_at)};
}

Result<records::Annotation> append_revision(Session& session, std::int64_t thread_id, std::int64_t annotation_id,
                                            std::int64_t expected_revision, records::AnnotationRevision revision) {
  // MAX without GROUP BY yields one row even when nothing matches, and its value is then NULL. The
  // join with the thread condition therefore checks ownership and finds the latest number in one
  // statement.
  auto found = fetch_scalar<std::optional<std::int64_t>>(
      session,
      "SELECT MAX(r.revision) FROM annotations a JOIN annotation_revisions r ON r.annotation_id=a.id "
      "WHERE a.thread_id=?1 AND a.id=?2",
      thread_id, annotation_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // The outer optional says whether there was a row, the inner one whether its value was NULL;
  // both cases are folded into one "no such annotation here".
  const std::optional<std::int64_t> latest = found->value_or(std::nullopt);
  if (!latest) {
    return std::unexpected(StorageError::AnnotationConflict{"annotation " + std::to_string(annotation_id) +
                                                            " does not belong to thread " + std::to_string(thread_id)});
  }
  // Two clients may both have seen revision 3. The first append stores 4; the second still expects
  // 3, finds 4 and is refused, so it cannot supersede a revision its author has not seen.
  if (*latest != expected_revision) {
    return std::unexpected(StorageError::AnnotationConflict{"expected revision " + std::to_string(expected_revision) +
                                                            ", but latest revision is " + std::to_string(*latest)});
  }

  // Any number the caller put into the revision is overwritten; the stored one follows the latest
  // without a gap.
  revision.revision = *latest + 1;
  if (auto inserted = insert_revision(session, annotation_id, revision); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  auto annotation = fetch_annotation(session, thread_id, annotation_id);
  if (!annotation) return std::unexpected(std::move(annotation.error()));
  // The query above found this annotation on the same session, so its absence here is a
  // programming error and not a conflict to report to the client.
  if (!*annotation) throw std::logic_error("revised annotation must remain readable");
  return std::move(**annotation);
}

namespace {

// An asio awaitable starts only when it is awaited, so the parameters are taken by value and live
// in the coroutine frame. The lambda's reference captures point into that frame, which stays alive
// until the awaited write has finished.
boost::asio::awaitable<Result<records::Annotation>> append_annotation_revision_on(
    SqliteProductStore store, std::int64_t thread_id, std::int64_t annotation_id, std::int64_t expected_revision,
    records::AnnotationRevision revision) {
  // The road's transaction begins with "BEGIN IMMEDIATE", so the latest
  // number is read under the write lock; a refusal undoes this write alone.
  auto work = [&](Session& tx) { return append_revision(tx, thread_id, annotation_id, expected_revision, revision); };
  co_return co_await store.write<records::Annotation>(work);
}

boost::asio::awaitable<Result<records::Annotation>> create_annotation_on(SqliteProductStore store,
                                                                         std::int64_t thread_id,
                                                                         records::AnnotationAnchor anchor,
                                                                         records::AnnotationRevision first) {
  auto work = [&](Session& tx) -> Result<records::Annotation> {
    // The thread was read before the write; only a deletion since then
    // gets here.
    auto exists = fetch_scalar<bool>(tx, "SELECT EXISTS(SELECT 1 FROM threads WHERE id=?1)", thread_id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    // EXISTS gives 0 or 1, and a result without a row counts as false too. The check gives a
    // missing thread an AnnotationConflict of its own before any insert is tried.
    if (!exists->value_or(false)) {
      return std::unexpected(
          StorageError::AnnotationConflict{"thread " + std::to_string(thread_id) + " does not exist"});
    }
    // The annotation takes its creation time from its first revision, so both rows carry the same
    // text.
    auto id = insert_annotation(tx, thread_id, anchor, first.created_at);
    if (!id) return std::unexpected(std::move(id.error()));
    // Numbering starts at 1 whatever the caller sent, and the first append then stores 2.
    first.revision = 1;
    if (auto inserted = insert_revision(tx, *id, first); !inserted) return std::unexpected(std::move(inserted.error()));
    auto annotation = fetch_annotation(tx, thread_id, *id);
    if (!annotation) return std::unexpected(std::move(annotation.error()));
    if (!*annotation) throw std::logic_error("new annotation must be readable in its transaction");
    return std::move(**annotation);
  };
  co_return co_await store.write<records::Annotation>(work);
}

using Snapshot = std::optional<std::vector<records::ThreadAnnotationSnapshot>>;

// One missing thread empties the whole answer: for ids 3 and 9 with 9 absent the result is none,
// not the annotations of 3. An empty id list gives a present but empty vector. Entries follow the
// order of the request, and a repeated id is repeated in the result.
boost::asio::awaitable<Result<Snapshot>> snapshot_annotations_on(SqliteProductStore store,
                                                                 std::vector<std::int64_t> thread_ids) {
  // Every thread's existence first, then their annotations, all in one
  // read snapshot: a revision committed meanwhile is wholly in or out.
  auto work = [&](Session& tx) -> Result<Snapshot> {
    for (const std::int64_t thread_id : thread_ids) {
      auto exists = fetch_scalar<bool>(tx, "SELECT EXISTS(SELECT 1 FROM threads WHERE id=?1)", thread_id);
      if (!exists) return std::unexpected(std::move(exists.error()));
      // An absent thread is a successful read that holds no snapshot, which lets the caller tell
      // it from a storage error.
      if (!exists->value_or(false)) return Snapshot();
    }
    std::vector<records::ThreadAnnotationSnapshot> out;
    out.reserve(thread_ids.size());
    for (const std::int64_t thread_id : thread_ids) {
      auto annotations = fetch_annotations(tx, thread_id);
      if (!annotations) return std::unexpected(std::move(annotations.error()));
      out.push_back({.thread_id = thread_id, .annotations = std::move(*annotations)});
    }
    return Snapshot(std::move(out));
  };
  co_return co_await store.read<Snapshot>(work);
}

}  // namespace

}  // namespace vostrek::app_server::storage::sqlite::annotations

namespace vostrek::app_server::storage::sqlite {

boost::asio::awaitable<std::expected<app_server::annotations::Annotation, StorageError>>
SqliteProductStore::append_annotation_revision(std::int64_t thread_id, std::int64_t annotation_id,
                                               std::int64_t expected_revision,
                                               app_server::annotations::AnnotationRevision revision) const {
  // This method is no coroutine itself: the call copies *this into the inner coroutine's
  // parameters before returning, so the awaitable does not refer back to this store object. The
  // two methods below work the same way.
  return annotations::append_annotation_revision_on(*this, thread_id, annotation_id, expected_revision,
                                                    std::move(revision));
}

boost::asio::awaitable<std::expected<app_server::annotations::Annotation, StorageError>>
SqliteProductStore::create_annotation(std::int64_t thread_id, app_server::annotations::AnnotationAnchor anchor,
                                      app_server::annotations::AnnotationRevision first) const {
  return annotations::create_annotation_on(*this, thread_id, std::move(anchor), std::move(first));
}

boost::asio::awaitable<
    std::expected<std::optional<std::vector<app_server::annotations::ThreadAnnotationSnapshot>>, StorageError>>
SqliteProductStore::snapshot_annotations(std::vector<std::int64_t> thread_ids) const {
  return annotations::snapshot_annotations_on(*this, std::move(thread_ids));
}

}  // namespace vostrek::app_server::storage::sqlite

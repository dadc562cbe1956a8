/*
 * Looks up, tests and deletes stored messages with a few fixed statements. Each `_on` function
 * works in the session it is given and turns a failing statement into a Database error; its
 * coroutine twin wraps the same function in a lambda and hands it to the store as one read or one
 * write. The lookups share sends_first, which takes one column of the first row. Only the discard
 * changes data, and it runs in a fixed order: eligibility, restore check, delete, then the
 * thread's timestamp.
 */
#include "app_server/storage/sqlite/interaction_sends.h"

#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/context_drafts.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::interaction_sends {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

constexpr std::string_view sends_by_identity = "SELECT id FROM interactions WHERE thread_id=?1 AND input_identity=?2";

// A null family makes `model_family_id>0` null, which WHERE does not accept, so it needs no IS NOT
// NULL of its own.
constexpr std::string_view sends_selected =
    "SELECT EXISTS(SELECT 1 FROM interactions WHERE thread_id=?1 AND model_provider_id IS NOT NULL "
    "AND provider_model_id IS NOT NULL AND model_family_id>0) AS selected";

// A message that misses one of the conditions gives no row, which the discard takes as nothing to
// do. The thread id is selected here because it can no longer be read from the message once that
// is deleted.
constexpr std::string_view sends_discardable =
    "SELECT thread_id FROM interactions WHERE id=?1 AND graph_node_id IS NULL AND input_identity IS NOT NULL "
    "AND completion_status IN ('not_started','submitted','failed') "
    "AND NOT EXISTS(SELECT 1 FROM interaction_submitted_input_attempts WHERE interaction_id=interactions.id)";
constexpr std::string_view sends_delete = "DELETE FROM interactions WHERE id=?1";
// Must run after the delete, or MAX would still count the discarded message. MAX over no rows is
// NULL, and COALESCE then takes the thread's own created_at.
constexpr std::string_view sends_touch_thread =
    "UPDATE threads SET updated_at=COALESCE((SELECT MAX(created_at) FROM interactions WHERE thread_id=?1),created_at) "
    "WHERE id=?1";

constexpr std::string_view sends_consumed =
    "SELECT EXISTS(SELECT 1 FROM node_context_draft_resolutions WHERE consumed_interaction_id=?1) AS consumed";

StorageError sends_database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

// The first row's column, none without a row.
template <class T>
Result<std::optional<T>> sends_first(Session& session, std::string_view sql, std::string_view name,
                                     const auto&... params) {
  // A row whose column does not decode is an error, not none. Only one step is made, so further
  // rows would be ignored.
  auto statement = session.query(sql, params...);
  if (!statement) return std::unexpected(sends_database(std::move(statement.error())));
  auto row = statement->step();
  if (!row) return std::unexpected(sends_database(std::move(row.error())));
  if (!*row) return std::optional<T>();
  auto value = column<T>(**row, name);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace

Result<std::optional<product::InteractionId>> interaction_id_by_input_identity_on(Session& session,
                                                                                  product::ThreadId thread_id,
                                                                                  const std::string& input_identity) {
  auto id = sends_first<std::int64_t>(session, sends_by_identity, "id", thread_id, input_identity);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::optional<product::InteractionId>();
  return std::optional<product::InteractionId>(product::InteractionId{**id});
}

async::Awaitable<Result<std::optional<product::InteractionId>>> interaction_id_by_input_identity(
    const SqliteProductStore& store, product::ThreadId thread_id, std::string input_identity) {
  // The identity is captured by reference: it is the coroutine's own by-value parameter and lives
  // in its frame until the read has been awaited.
  auto work = [thread_id, &input_identity](Session& session) {
    return interaction_id_by_input_identity_on(session, thread_id, input_identity);
  };
  auto reading = store.read<std::optional<product::InteractionId>>(std::move(work));
  co_return co_await std::move(reading);
}

Result<bool> thread_has_model_selection_on(Session& session, product::ThreadId thread_id) {
  auto selected = sends_first<std::int64_t>(session, sends_selected, "selected", thread_id);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // EXISTS gives exactly one row holding 0 or 1, so the fallback of 0 only covers the type's empty
  // case.
  return selected->value_or(0) != 0;
}

async::Awaitable<Result<bool>> thread_has_model_selection(const SqliteProductStore& store,
                                                          product::ThreadId thread_id) {
  auto work = [thread_id](Session& session) { return thread_has_model_selection_on(session, thread_id); };
  auto reading = store.read<bool>(std::move(work));
  co_return co_await std::move(reading);
}

Result<bool> discard_unbound_interaction_input_on(Session& session, product::InteractionId id) {
  auto thread = sends_first<std::int64_t>(session, sends_discardable, "thread_id", id.value);
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (!*thread) return false;
  // Runs before the first write, so a refusal here leaves the message in place.
  if (auto safe = context_drafts::ensure_context_confirmation_restore_safe(session, id); !safe) {
    return std::unexpected(std::move(safe.error()));
  }
  if (auto deleted = session.execute(sends_delete, id.value); !deleted) {
    return std::unexpected(sends_database(std::move(deleted.error())));
  }
  // When this fails the delete has already run in the session, so the caller has to roll back on
  // an error to keep the message.
  if (auto touched = session.execute(sends_touch_thread, **thread); !touched) {
    return std::unexpected(sends_database(std::move(touched.error())));
  }
  return true;
}

async::Awaitable<Result<bool>> discard_unbound_interaction_input(const SqliteProductStore& store,
                                                                 product::InteractionId id) {
  auto work = [id](Session& session) { return discard_unbound_interaction_input_on(session, id); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

Result<bool> consumed_context_confirmations_on(Session& session, product::InteractionId id) {
  auto consumed = sends_first<std::int64_t>(session, sends_consumed, "consumed", id.value);
  if (!consumed) return std::unexpected(std::move(consumed.error()));
  return consumed->value_or(0) != 0;
}

async::Awaitable<Result<bool>> consumed_context_confirmations(const SqliteProductStore& store,
                                                              product::InteractionId id) {
  auto work = [id](Session& session) { return consumed_context_confirmations_on(session, id); };
  auto reading = store.read<bool>(std::move(work));
  co_return co_await std::move(reading);
}

}  // namespace vostrek::app_server::storage::sqlite::interaction_sends

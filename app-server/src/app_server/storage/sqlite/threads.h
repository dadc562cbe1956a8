#pragma once
// The one thread read: the stored columns of a thread with what the database
// derives for it (first message, listed project, activity, archive guard,
// paused runs), and the rule that hides the profile thread and conversations
// still being imported, and the creation of a thread. Every function but
// that creation runs on the session its caller passes and never begins,
// commits or rolls back.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::sqlite {
class Row;
class Session;
class Statement;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::threads {

// The SELECT of the 18 thread columns "FROM threads t", to which each caller
// appends its own WHERE clause (and order). By position:
//   0 id, 1 title, 2 project_id, 3 created_at, 4 updated_at,
//   5 harness_configuration_name, 6 permission_profile_id,
//   7 root interaction (lowest sequence), 8 imported, 9 icon,
//   10 icon_selection_eligible, 11 working_directory, 12 grouped project,
//   13 checkout_context_json, 14 activity, 15 archived_at,
//   16 archive blocked, 17 paused runs.
extern const std::string_view thread_statement;

// A conversation (not the profile thread) that was not imported or whose
// import is published. Archived threads are visible.
inline constexpr std::string_view visible_thread =
    "t.surface='conversation' AND (t.conversation_import_id IS NULL OR EXISTS(SELECT 1 FROM conversation_imports ci "
    "WHERE ci.id=t.conversation_import_id AND ci.state='published'))";

// Whether a thread read takes a thread that has no message yet. Every read
// refuses one but the export's, which reads its root as 0 and lets the
// file's own count of turns refuse the empty list.
enum class RootMessage { required, may_be_absent };

// One row of the thread statement. A NULL in a required column or a value
// of the wrong type is Database; a stored checkout context that does not
// parse is Serialization with the reader's text.
[[nodiscard]] std::expected<product::Thread, StorageError> thread_from_row(const vostrek::sqlite::Row& row,
                                                                           RootMessage root = RootMessage::required);

// Steps `statement` (the thread statement with its caller's clause) to its
// end, mapping every row in order; the first row that fails ends the list.
// Stepped by hand over a statement its caller prepared; the store's own
// lists read through `fetch_rows`.
[[nodiscard]] std::expected<std::vector<product::Thread>, StorageError> read_threads(
    vostrek::sqlite::Statement& statement);

// The visible thread with this id, or none.
[[nodiscard]] std::expected<std::optional<product::Thread>, StorageError> fetch_thread(
    vostrek::sqlite::Session& session, product::ThreadId id, RootMessage root = RootMessage::required);

// Whether a thread with this id came from an import, published or not;
// false for a missing thread.
[[nodiscard]] std::expected<bool, StorageError> thread_is_imported(vostrek::sqlite::Session& session,
                                                                   product::ThreadId id);

// The working list (not archived; most recently updated first, then newer
// creation, then higher id) and the archive (latest archived first, then
// higher id), both of visible threads only.
[[nodiscard]] std::expected<std::vector<product::Thread>, StorageError> working_threads_on(
    vostrek::sqlite::Session& session);
[[nodiscard]] std::expected<std::vector<product::Thread>, StorageError> archived_threads_on(
    vostrek::sqlite::Session& session);
[[nodiscard]] async::Awaitable<std::expected<std::vector<product::Thread>, StorageError>> list_threads(
    const SqliteProductStore& store);
[[nodiscard]] async::Awaitable<std::expected<std::vector<product::Thread>, StorageError>> list_archived_threads(
    const SqliteProductStore& store);

// Sets or clears the archive time of a visible thread in one write and
// answers the thread read back inside it; none for a missing or hidden
// thread. Archiving keeps a first archive time, and a thread whose work
// would be hidden is ThreadArchiveBusy (the store's trigger refuses it
// again inside the update).
[[nodiscard]] async::Awaitable<std::expected<std::optional<product::Thread>, StorageError>> set_archived(
    const SqliteProductStore& store, product::ThreadId id, bool archived);

// Returns a thread's first message (its root interaction) to "not_started"
// when it failed before anything ran: no graph node, no attempt. True when
// it moved.
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> reset_failed_first_message(
    const SqliteProductStore& store, product::InteractionId first);

// Whether a repeated thread creation (requested payload text) asks for what
// the stored payload text recorded: equal texts, equal JSON values, or a
// stored full model selection (family, provider, model) against a request
// that names only the same family. Unparsable payloads never match.
[[nodiscard]] bool same_creation_payload(std::string_view stored, std::string_view requested);

// A thread to insert with its first message, as the product service
// resolved it.
struct NewThread {
  std::string title;
  std::optional<product::ProjectId> project_id;
  std::string created_at;  // also the first message's time
  std::string harness_configuration_name;
  std::string permission_profile_id;
  std::optional<std::string> personal_presentation_version_key;
  // None: the project's path, when there is a project.
  std::optional<std::string> working_directory;
  std::optional<std::string> checkout_context_json;
  bool icon_selection_eligible = false;
  std::string initial_message;  // trimmed
  std::optional<product::InteractionModelSelection> model_selection;
  std::optional<std::string> required_provider_adapter_id;
  std::optional<std::string> creation_request_id;  // untrimmed
  std::string payload;                             // compact, members sorted
};

struct InsertedThread {
  product::Thread thread;
  bool created = false;  // false: replayed by its creation request id
};

// Inserts the thread, its first message, its execution constraint and its
// creation request in one write of the store's road, answered after the
// commit. A creation request id already stored with the same payload
// (same_creation_payload) answers its thread without writing; with another
// payload it is ThreadCreationConflict "creationRequestId already used for
// another draft". The model selection is resolved again inside the write,
// and a required adapter other than "codex-subscription", without a
// selection or unlike the resolved one is a Catalog refusal.
[[nodiscard]] async::Awaitable<std::expected<InsertedThread, StorageError>> insert_thread_with_creation_request(
    const SqliteProductStore& store, NewThread thread);

// Adopts the "threadIconProposal" of an accepted interaction's completion
// output as its thread's icon, once: nothing runs for a proposal that is
// absent, not a string or not a known icon name, and the guarded update
// leaves alone a thread that has an icon, may not choose one, is imported
// or whose interaction is not accepted.
[[nodiscard]] std::expected<void, StorageError> commit_thread_icon(vostrek::sqlite::Session& session,
                                                                   product::InteractionId interaction_id,
                                                                   const nlohmann::json& completion_output);

}  // namespace vostrek::app_server::storage::sqlite::threads

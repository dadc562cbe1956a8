#pragma once
// The application state's one read of the product store: every top-level
// project, the visible unarchived threads (with a requested thread that is
// only found by id appended), the selected thread and its interactions,
// action invocations and approvals, all in one read transaction. Its
// statements: two, one per top-level project, one for a requested thread
// outside the list, three for the selected thread.
#include <expected>
#include <optional>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/records/approval/approval_resolution.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/conversation_compatibility.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::application_state {

struct LoadedApplicationState {
  std::vector<product::Project> projects;
  // Most recently updated first; a requested thread found only by id (an
  // archived one) last.
  std::vector<product::Thread> threads;
  // The requested thread when it is in the list, else the list's first,
  // else none.
  std::optional<product::ThreadId> selected_thread_id;
  std::vector<product::Interaction> interactions;  // ascending sequence
  std::vector<product::ActionInvocation> action_invocations;
  std::vector<approval::ApprovalReceipt> approvals;
};

// On the caller's transaction.
[[nodiscard]] std::expected<LoadedApplicationState, StorageError> load_application_state_on(
    vostrek::sqlite::Session& session, std::optional<product::ThreadId> requested);

// In one read transaction (plain BEGIN) of its own, rolled back on any
// error.
[[nodiscard]] async::Awaitable<std::expected<LoadedApplicationState, StorageError>> load_application_state(
    const SqliteProductStore& store, std::optional<product::ThreadId> requested);

// The thread's conversation compatibility, none when its route needs no
// restriction; read on its own, after the state's transaction.
[[nodiscard]] async::Awaitable<
    std::expected<std::optional<conversation_compatibility::ConversationCompatibility>, StorageError>>
conversation_compatibility(const SqliteProductStore& store, product::ThreadId thread_id);

}  // namespace vostrek::app_server::storage::sqlite::application_state

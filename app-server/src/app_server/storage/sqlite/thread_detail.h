#pragma once
// The reads behind a thread's detail and behind the history a new run is
// told. The store forms run as one job of the store each; the `_on` forms
// run on the session their caller passes and never begin, commit or roll
// back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "app_server/records/approval/approval_resolution.h"
#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/records/thread_history.h"
#include "app_server/storage/sqlite/threads.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::thread_detail {

// A visible thread with what concerns it, all seen in one state of the
// database.
struct ThreadRows {
  product::Thread thread;
  std::optional<product::Project> project;         // none without a project, or once its row is gone
  std::vector<product::Interaction> interactions;  // ascending sequence, each with its latest attempt
  // The authoritative invocations of the thread's action scope: its own,
  // or every thread's of its project.
  std::vector<product::ActionInvocation> action_invocations;
  std::vector<approval::ApprovalReceipt> approvals;  // by created_at, then request id
};

// None when no visible thread has the id; otherwise its rows. The first
// read that fails fails the whole; a thread without a message fails unless
// `root` admits it.
[[nodiscard]] std::expected<std::optional<ThreadRows>, StorageError> load_thread_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id,
    threads::RootMessage root = threads::RootMessage::required);
// The same in one read transaction (plain BEGIN) of its own.
[[nodiscard]] async::Awaitable<std::expected<std::optional<ThreadRows>, StorageError>> load_thread(
    const SqliteProductStore& store, product::ThreadId thread_id,
    threads::RootMessage root = threads::RootMessage::required);

// How many accepted turns a run is told at most.
inline constexpr std::int64_t accepted_history_limit = 50;

// The accepted turns of the thread that have a graph node, leaving out
// `running_interaction` and the children an agent started; the newest 50,
// oldest first. A completion output without an integral root layer id
// gives an entry without a layer; row contents never fail the read.
[[nodiscard]] std::expected<std::vector<product::ThreadHistoryEntry>, StorageError> accepted_thread_history_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, product::InteractionId running_interaction);
[[nodiscard]] async::Awaitable<std::expected<std::vector<product::ThreadHistoryEntry>, StorageError>>
accepted_thread_history(const SqliteProductStore& store, product::ThreadId thread_id,
                        product::InteractionId running_interaction);

// The id of the root layer of a stored completion output text: its
// "rootLayer"."layer"."id" when that is an integer within 64 bits; none for
// anything else, unreadable JSON included.
[[nodiscard]] std::optional<std::int64_t> response_layer_id(std::string_view completion_output_json);

}  // namespace vostrek::app_server::storage::sqlite::thread_detail

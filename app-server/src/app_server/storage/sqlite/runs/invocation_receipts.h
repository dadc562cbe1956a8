#pragma once
// The submission receipt of a user's keyed reservation, found by the
// source, its thread, the action and the key: what the invocation submitted
// the first time, read again on every replay of the key.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/records/ids.h"
#include "app_server/records/interaction_input.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::invocation_receipts {

struct SubmissionReceipt {
  std::optional<std::int64_t> input_draft_revision;
  std::vector<product::ActionInputAttachment> attachments;
};

// None without a receipt (or in an imported thread); an unreadable receipt
// is Serialization.
[[nodiscard]] vostrek::async::Awaitable<std::expected<std::optional<SubmissionReceipt>, StorageError>>
invocation_input_submission(const SqliteProductStore& store, product::InteractionId source_interaction_id,
                            std::int64_t thread_id, std::int64_t action_id, std::string invocation_key);

}  // namespace vostrek::app_server::storage::sqlite::invocation_receipts

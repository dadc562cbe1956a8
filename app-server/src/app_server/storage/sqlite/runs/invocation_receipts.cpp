#include "app_server/storage/sqlite/runs/invocation_receipts.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/input_drafts.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite::invocation_receipts {

namespace {

template <class T>
using Result = std::expected<T, StorageError>;

constexpr std::string_view receipt_sql =
    "SELECT receipt.input_draft_revision,receipt.attachments_json FROM invocation_input_submission_receipts receipt "
    "JOIN action_invocations ai ON ai.result_interaction_id=receipt.result_interaction_id "
    "JOIN interactions source ON source.id=ai.source_interaction_id JOIN threads t ON t.id=source.thread_id "
    "WHERE source.id=?1 AND source.thread_id=?2 AND ai.action_id=?3 AND ai.invocation_key=?4 AND ai.authoritative=1 "
    "AND ai.agent_invoked=0 AND t.conversation_import_id IS NULL";

struct ReceiptRow {
  std::optional<std::int64_t> input_draft_revision;
  std::string attachments_json;

  static Result<ReceiptRow> read(const vostrek::sqlite::Row& row) {
    ReceiptRow receipt;
    Columns columns(row);
    if (!columns.read("input_draft_revision", receipt.input_draft_revision) ||
        !columns.read("attachments_json", receipt.attachments_json)) {
      return std::unexpected(std::move(columns).error());
    }
    return receipt;
  }
};

}  // namespace

boost::asio::awaitable<Result<std::optional<SubmissionReceipt>>> invocation_input_submission(
    const SqliteProductStore& store, product::InteractionId source_interaction_id, std::int64_t thread_id,
    std::int64_t action_id, std::string invocation_key) {
  auto work = [=, key = std::move(invocation_key)](
                  vostrek::sqlite::Session& session) -> Result<std::optional<SubmissionReceipt>> {
    auto row =
        fetch_optional_row<ReceiptRow>(session, receipt_sql, source_interaction_id.value, thread_id, action_id, key);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto attachments =
        input_drafts::submission_attachments(thread_id, (*row)->input_draft_revision, (*row)->attachments_json);
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    return SubmissionReceipt{.input_draft_revision = (*row)->input_draft_revision,
                             .attachments = std::move(*attachments)};
  };
  co_return co_await store.read<std::optional<SubmissionReceipt>>(std::move(work));
}

}  // namespace vostrek::app_server::storage::sqlite::invocation_receipts

#pragma once
// The graph server's refusal to prepare a user's reserved invocation,
// recorded once: the reservation's result fails with the refusal's text and
// a refusal row keeps its status, so the key is never prepared again. Only
// an untouched reservation is refused this way (no graph node, attempt,
// execution or stop request); a run that has begun meanwhile is never
// failed by a late refusal.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "support/async/awaitable_fwd.h"

#include "app_server/records/ids.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
struct RunMoveStatement;
}  // namespace vostrek::app_server::storage::sqlite

namespace vostrek::app_server::storage::sqlite::invocation_refusals {

// A reservation whose refusal another request recorded first is left as
// that request wrote it. One no longer untouched otherwise is
// IncompatibleSchema "native preparation refusal is not an untouched user
// reservation", and nothing is written.
[[nodiscard]] std::expected<void, StorageError> reject_user_invocation_preparation_on(
    vostrek::sqlite::Session& session, product::InteractionId result_interaction_id, std::uint16_t native_status,
    std::string_view error_text);
[[nodiscard]] vostrek::async::Awaitable<std::expected<void, StorageError>> reject_user_invocation_preparation(
    const SqliteProductStore& store, product::InteractionId result_interaction_id, std::uint16_t native_status,
    std::string error_text);

inline constexpr std::string_view touched_reservation =
    "native preparation refusal is not an untouched user reservation";

[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;

}  // namespace vostrek::app_server::storage::sqlite::invocation_refusals

#pragma once
// The runs a restart left "paused" or "interrupted", as the user's Resume
// and Discard move them on. Each write is one write of the store's road
// whose guards name the statuses it may leave, so a Stop, a Retry or a
// second Resume or Discard that changed the run first makes it match no
// row; a `run_resumptions` or `run_discards` row then tells a repetition
// (answered as the run stands) from a run that was never paused.
//
//   auto claim = co_await paused_runs::claim_restart_runs(store, thread_id, chain);
//   if (claim && claim->claimed.empty()) ...  // the first run changed; `first_resumed` tells why
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/records/run_status.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::paused_runs {

// The first resumable run of every restart chain of the thread, by
// sequence then id: a paused or interrupted run that no agent invoked and
// that no paused or interrupted run of its own node precedes.
[[nodiscard]] std::expected<std::vector<product::InteractionId>, StorageError> restart_heads_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id);
[[nodiscard]] async::Awaitable<std::expected<std::vector<product::InteractionId>, StorageError>> restart_heads(
    const SqliteProductStore& store, product::ThreadId thread_id);

// What the claim of one chain took.
struct RestartClaim {
  // In chain order; empty when the first run could not be claimed.
  std::vector<product::InteractionId> claimed;
  // Only when nothing was claimed: a Resume had claimed the first run
  // before.
  bool first_resumed = false;
};

// Each run of the chain, in order, from "paused" or "interrupted" to
// "submitted" with its `run_resumptions` row (an existing one kept); a
// later run that changed is skipped, a first one that changed claims
// nothing at all.
[[nodiscard]] std::expected<RestartClaim, StorageError> claim_restart_runs_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, std::span<const product::InteractionId> chain);
[[nodiscard]] async::Awaitable<std::expected<RestartClaim, StorageError>> claim_restart_runs(
    const SqliteProductStore& store, product::ThreadId thread_id, std::vector<product::InteractionId> chain);

// A claimed run whose start failed back to `status` ("paused" or
// "interrupted") and `error`, losing its `run_resumptions` row; only while
// it is "submitted" with no stop request and no running attempt. True when
// it went back.
[[nodiscard]] std::expected<bool, StorageError> restore_restart_run_on(vostrek::sqlite::Session& session,
                                                                       product::InteractionId id,
                                                                       product::RunStatus status,
                                                                       const std::optional<std::string>& error);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> restore_restart_run(const SqliteProductStore& store,
                                                                                      product::InteractionId id,
                                                                                      product::RunStatus status,
                                                                                      std::optional<std::string> error);

inline constexpr std::string_view discarded_text = "Discarded after Vostrek restarted.";
inline constexpr std::string_view stopped_text = "Stopped. Send a follow-up to continue.";

enum class DiscardOutcome : std::uint8_t {
  not_discardable,  // not paused or interrupted (or an agent's child, or its thread imported or archived)
  stopped,          // never prepared: stopped at once
  stop_pending,     // prepared: "submitted" with a live stop request, for the stop settlement
  runtime_needed,   // prepared, and the server has no runtime client: nothing written
};

// The discard of one run of the thread; a `run_discards` row is written
// with either change.
[[nodiscard]] std::expected<DiscardOutcome, StorageError> discard_restart_run_on(vostrek::sqlite::Session& session,
                                                                                 product::ThreadId thread_id,
                                                                                 product::InteractionId id,
                                                                                 bool runtime_present);
[[nodiscard]] async::Awaitable<std::expected<DiscardOutcome, StorageError>> discard_restart_run(
    const SqliteProductStore& store, product::ThreadId thread_id, product::InteractionId id, bool runtime_present);

// A run the stop settlement ended "stopped" with the stop text gets the
// discard text in its place (what followed the stop text kept). True when
// it changed the row.
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> mark_restart_discarded(
    const SqliteProductStore& store, product::InteractionId id, std::string text);

// Whether a Discard took the run (a `run_discards` row).
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> was_discarded(const SqliteProductStore& store,
                                                                                product::InteractionId id);

}  // namespace vostrek::app_server::storage::sqlite::paused_runs

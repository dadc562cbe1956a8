/*
 * Checks batches of approval events against what a run has already seen and writes them to the
 * store in sequence. persist_approval_snapshot drives this: it tests the correlation of each event
 * and pending request, and sends resolutions through an authority check that compares a user's
 * resolution with the stored receipt or the decision in flight. ApprovalState carries the cursor,
 * session and completion call from one snapshot to the next, so snapshots of a run must be handled
 * one after another. The decision maps are shared and read under their mutexes.
 * final_approval_acknowledgement judges the closing, empty snapshot.
 */
#include "app_server/runs/approval_snapshots.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/runtime/harness/approval_events.h"
#include "app_server/storage/sqlite/runs/approval_records.h"
#include "support/async/co_try.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
namespace approval_records = storage::sqlite::approval_records;

namespace {

using Checked = std::expected<void, std::string>;

// Erases only from the in-flight map; a retained decision for the same request stays where it is.
void forget_decision(const std::shared_ptr<ApprovalDecisionsInFlight>& decisions, const std::string& request_id) {
  if (!decisions) return;
  std::lock_guard lock(decisions->mutex);
  decisions->decisions.erase(request_id);
}

std::optional<approval::ApprovalDecision> decision_in_flight(
    const std::shared_ptr<ApprovalDecisionsInFlight>& decisions, const std::string& request_id) {
  if (!decisions) return std::nullopt;
  // Held until the function returns, so the retained lookup below runs under both locks, taken in
  // the order mutex, then retained_mutex. Code that takes both in the reverse order could deadlock
  // with this.
  std::lock_guard lock(decisions->mutex);
  const auto found = decisions->decisions.find(request_id);
  if (found != decisions->decisions.end()) return found->second;
  // A decision whose relay failed may still be the one the harness applied.
  std::lock_guard retained_lock(decisions->retained_mutex);
  const auto kept = decisions->retained.find(request_id);
  if (kept == decisions->retained.end()) return std::nullopt;
  return kept->second;
}

}  // namespace

// The completion call is not known in advance: the first correlation that passes the other three
// checks fixes it, and later ones must equal it. If the first names "c1", one naming "c2" is
// refused from then on. Because this check comes last, a correlation from a wrong thread,
// interaction or session cannot set it.
Checked validate_approval_correlation(std::int64_t thread_id, std::int64_t interaction_id,
                                      std::string_view snapshot_session, std::optional<std::string>& completion_call,
                                      const approval::ApprovalCorrelation& correlation) {
  if (correlation.thread_id != thread_id) {
    return std::unexpected(std::string("harness approval event belongs to a different thread"));
  }
  if (correlation.interaction_id != interaction_id) {
    return std::unexpected(std::string("harness approval event belongs to a different interaction"));
  }
  if (correlation.harness_session_id != snapshot_session) {
    return std::unexpected(std::string("harness approval event belongs to a different live session"));
  }
  if (!completion_call) {
    completion_call = correlation.complete_call_id;
    return {};
  }
  if (*completion_call == correlation.complete_call_id) return {};
  return std::unexpected(std::string("harness approval event belongs to a different completion call"));
}

Checked validate_decision_resolution(const approval::ApprovalRequest& request, approval::ApprovalDecision decision,
                                     const approval::ApprovalResolution& resolution) {
  if (resolution.request_id != request.request_id || resolution.correlation != request.correlation) {
    return std::unexpected(std::string("harness returned an approval resolution for a different request"));
  }
  // Only deny expects the outcome denied; every other decision value expects approved.
  const auto outcome = decision == approval::ApprovalDecision::deny ? approval::ApprovalOutcome::denied
                                                                    : approval::ApprovalOutcome::approved;
  // All four must hold: a resolution with the right decision and outcome is still refused when its
  // actor is not the user or when it carries a source_request_id.
  if (resolution.actor != approval::ApprovalActor::user || resolution.decision != decision ||
      resolution.outcome != outcome || resolution.source_request_id) {
    return std::unexpected(std::string("harness approval resolution did not match the user's decision"));
  }
  return {};
}

asio::awaitable<product::ProductResult<approval::ApprovalReceipt>> read_approval(const product::ProductService& service,
                                                                                 std::string request_id) {
  VOSTREK_CO_TRY(found, approval_records::get_approval(service.store(), request_id), product::ProductError::from);
  // The outer result says whether the read worked, the inner optional whether a row exists, so a
  // failing store is not reported as a missing request.
  if (!*found) co_return std::unexpected(product::ProductError::not_found("approval request " + request_id));
  co_return std::move(**found);
}

asio::awaitable<Checked> validate_event_resolution_authority(
    const product::ProductService& service, const std::shared_ptr<ApprovalDecisionsInFlight>& decisions,
    const approval::ApprovalResolution& resolution) {
  // Resolutions by other actors need no decision from the product, so they pass without a store
  // read.
  if (resolution.actor != approval::ApprovalActor::user) co_return Checked{};
  auto reading = read_approval(service, resolution.request_id);
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(stored.error().display());
  // Tested before the in-flight lookup, so a resolution that is already stored passes again even
  // after forget_decision has dropped its entry. A stored resolution that differs gets no such
  // pass and must still match a decision.
  if (stored->resolution && *stored->resolution == resolution) co_return Checked{};
  const auto decision = decision_in_flight(decisions, resolution.request_id);
  if (!decision) {
    co_return std::unexpected(
        std::string("harness returned a user approval resolution without a product decision in flight"));
  }
  co_return validate_decision_resolution(stored->request, *decision, resolution);
}

asio::awaitable<Checked> persist_approval_snapshot(runtime::ApprovalEventSnapshot snapshot,
                                                   const product::ProductService& service,
                                                   const std::shared_ptr<ApprovalDecisionsInFlight>& decisions,
                                                   ApprovalState& state) {
  // The trimmed ID is the one stored in the state and compared with each correlation, so white
  // space around the snapshot's ID does not count as a change of session.
  const std::string session(text::trim_white_space(snapshot.harness_session_id));
  if (session.empty()) co_return std::unexpected(std::string("harness returned an empty approval session ID"));
  if (state.session && *state.session != session) {
    co_return std::unexpected(std::string("harness approval session changed while completion was active"));
  }
  // Fixed before any event is examined, so the session stays bound to the run even when a later
  // step of this snapshot fails.
  state.session = session;

  for (auto& event : snapshot.events) {
    // With the cursor at 4 only event 5 is accepted: a repeated 4 fails just as a skip to 6 does.
    // The harness therefore has to send events strictly after the cursor, in order.
    if (event.sequence() != state.cursor + 1) {
      co_return std::unexpected(
          fmt::format("harness approval event sequence jumped from {} to {}", state.cursor, event.sequence()));
    }
    if (auto* requested = std::get_if<runtime::ApprovalRequestedEvent>(&event.value)) {
      if (auto valid = validate_approval_correlation(state.thread_id, state.interaction_id, session,
                                                     state.completion_call, requested->request.correlation);
          !valid) {
        co_return std::unexpected(std::move(valid.error()));
      }
      auto recording = approval_records::record_approval_request(service.store(), requested->request);
      auto recorded = co_await std::move(recording);
      if (!recorded) co_return std::unexpected(recorded.error().display());
    } else {
      auto& resolution = std::get<runtime::ApprovalResolvedEvent>(event.value).resolution;
      if (auto valid = validate_approval_correlation(state.thread_id, state.interaction_id, session,
                                                     state.completion_call, resolution.correlation);
          !valid) {
        co_return std::unexpected(std::move(valid.error()));
      }
      // Must come before the write, so that a user resolution no decision backs is not recorded.
      VOSTREK_CO_TRY(authorised, validate_event_resolution_authority(service, decisions, resolution));
      auto recording = approval_records::record_approval_resolution(service.store(), resolution);
      auto recorded = co_await std::move(recording);
      if (!recorded) co_return std::unexpected(recorded.error().display());
      // Forgotten only once the resolution is stored. Erased earlier, a failed write could leave
      // the same event, on its next arrival, with no decision to match.
      forget_decision(decisions, resolution.request_id);
    }
    // Reached only when the event's write succeeded; the error returns above skip it, so the
    // failed event remains the next one expected.
    ++state.cursor;
  }
  // Catches a log cut off at its end, which the gap check cannot see. From cursor 3, events 4 and
  // 5 must come with latest sequence 5, and a snapshot without events must report 3.
  if (snapshot.latest_sequence != state.cursor) {
    co_return std::unexpected(fmt::format("harness approval event snapshot ended at {} but reported latest sequence {}",
                                          state.cursor, snapshot.latest_sequence));
  }
  // Pending requests have no sequence number here, so they are stored without moving the cursor. A
  // request that is both among the events and still pending goes to record_approval_request twice,
  // which therefore has to accept repeats.
  for (auto& request : snapshot.pending_requests) {
    if (auto valid = validate_approval_correlation(state.thread_id, state.interaction_id, session,
                                                   state.completion_call, request.correlation);
        !valid) {
      co_return std::unexpected(std::move(valid.error()));
    }
    auto recording = approval_records::record_approval_request(service.store(), request);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(recorded.error().display());
  }
  co_return Checked{};
}

std::expected<bool, std::string> final_approval_acknowledgement(std::uint64_t cursor,
                                                                const runtime::ApprovalEventSnapshot& snapshot) {
  if (!snapshot.events.empty() || !snapshot.pending_requests.empty()) {
    return std::unexpected(std::string("harness did not return an empty final approval acknowledgement"));
  }
  // The exact match is tested first, so cursor 0 with latest sequence 0 counts as acknowledged and
  // not as a fresh log. With the cursor at 7, 7 gives true, 0 gives false, and 6 or 8 is an error.
  if (snapshot.latest_sequence == cursor) return true;
  if (cursor != 0 && snapshot.latest_sequence == 0) return false;
  return std::unexpected(std::string("harness did not acknowledge the exact final approval event cursor"));
}

}  // namespace vostrek::app_server::runs

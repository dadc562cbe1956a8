/*
 * Two transition routes, one for the agent and one for trusted control, do their own checks and
 * then share one gated path. They differ in the source of the writer, the barrier's prefix and the
 * kinds of transition they let through. The shared path takes the interaction's asset gate, looks
 * for an earlier commit, pins fingerprints where needed, and then commits with or without the
 * fence. A third route only looks up the receipt of an earlier commit, without taking the gate.
 */
#include "graph_server/routes/current/transitions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "graph/completion/current.h"
#include "graph/completion/receipts.h"
#include "graph/interaction_handle.h"
#include "graph/reads/interaction.h"
#include "graph_server/api/auth.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/current/current_records.h"
#include "graph_server/routes/current/lifecycle_fence.h"
#include "graph_server/visual_assets/artifact_files.h"
#include "graph_server/state/asset_gates.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

using Receipt = graph::CurrentTransitionReceipt;
using ReceiptAnswer = std::expected<Receipt, ApiError>;

http::Response receipt_response(const Receipt& receipt) {
  return http::Response::json_text(200, json::write_text(receipt));
}

http::Response answer(const ReceiptAnswer& receipt) {
  if (!receipt) return receipt.error().response();
  return receipt_response(*receipt);
}

// Any kind other than an advance is an ending, so a kind added to the variant is fenced unless it
// is excluded here.
bool is_ending(const graph::CurrentTransition& transition) {
  return !std::holds_alternative<graph::current_transition::Advance>(transition);
}

// Overlaps with is_ending: a return is in both groups, so from the agent it is pinned and fenced.
// An advance is pinned but not fenced, and the remaining kinds are fenced but not pinned.
bool moves_layer(const graph::CurrentTransition& transition) {
  return std::holds_alternative<graph::current_transition::Advance>(transition) ||
         std::holds_alternative<graph::current_transition::Return>(transition);
}

// The completion's recorded switch, read through a trusted writer (which
// sets up a missing completion scope with the server's switches of now).
boost::asio::awaitable<std::expected<graph::CompletionState, ApiError>> completion_state(const ServerState& state,
                                                                                         graph::NodeId interaction) {
  auto completion = co_await graph::reads::current_completion(state.database, interaction);
  if (!completion) co_return std::unexpected(ApiError::from(completion.error()));
  co_return std::move(*completion);
}

// Where a writer comes from: the agent's authority, or trusted control.
struct WriterSource {
  // Held by reference, so a source must not outlive the handler that owns the state.
  const ServerState& state;
  graph::NodeId interaction;
  // Present for the agent, none for trusted control. Besides choosing the writer, it decides in
  // gated_transition whether fingerprints are pinned.
  std::optional<RuntimeAuthority> authority;

  boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> open() const {
    if (authority) co_return co_await session_writer(state, *authority);
    co_return co_await control_writer(state, interaction);
  }
};

boost::asio::awaitable<ReceiptAnswer> open_and_transition(const WriterSource& source,
                                                          const CurrentTransitionRequest& request) {
  // Opened afresh on each call, so inside a fence a refused writer is a failed step and leads to a
  // resume.
  auto writer = co_await source.open();
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  // The request is only read, never moved from, because the caller still owns it. The key
  // identifies the commit, and a repeat sends the same key, revision and transition again.
  auto receipt = co_await graph::completion::transition_current(*writer, request.operation_key,
                                                                request.expected_revision, request.transition);
  if (!receipt) co_return std::unexpected(ApiError::from(receipt.error()));
  co_return std::move(*receipt);
}

// Everything after the checks of either route, under the interaction's gate.
// Advance and return pin the artifact fingerprints first (graph side only:
// trusted control never moves a layer). The ending kinds are fenced; a
// repeat of an ending transition whose fence already completed only reads
// its answer back.
boost::asio::awaitable<ReceiptAnswer> gated_transition(const ServerState& state, const WriterSource& source,
                                                       std::string barrier_id, CurrentTransitionRequest request) {
  auto gate = completion_asset_gate(state, source.interaction);
  // Held until this coroutine returns, so no other holder of the gate can change the generation or
  // the unfinalized keys between the lookup and the end of the fence.
  auto held = co_await gate->mutex.lock();

  // An advance skips this lookup, so a repeated advance pins again and goes to the core like a
  // first one.
  if (is_ending(request.transition)) {
    auto committed =
        co_await graph::completion::committed_receipt(state.database, source.interaction, request.operation_key);
    if (!committed) co_return std::unexpected(ApiError::from(committed.error()));
    // A receipt alone is not enough. If the commit went through but its finalize-revoke failed,
    // the key is still marked in the gate, and the repeat goes on to pause and finalize again.
    if (fence_completed(*committed, *gate)) co_return co_await open_and_transition(source, request);
  }

  if (source.authority && moves_layer(request.transition)) {
    const graph::CompletionAuthority authority{.interaction = source.interaction,
                                               .epoch = source.authority->authority_epoch};
    // Done before any pause, so a failed pin returns with nothing to undo. The epoch passed along
    // is the one from the caller's session.
    auto pinned = co_await pin_artifact_fingerprints(state, request.transition, authority, gate->generation);
    if (!pinned) co_return std::unexpected(std::move(pinned.error()));
  }
  // An advance leaves here without a fence, and its barrier id goes unused.
  if (!is_ending(request.transition)) co_return co_await open_and_transition(source, request);

  LifecycleFence fence(state, *gate, source.interaction, std::move(barrier_id), request.operation_key);
  // The request is a parameter of this coroutine and lives in its frame, so the reference stays
  // valid while the fence is awaited below.
  auto step = [&source, &request]() { return open_and_transition(source, request); };
  co_return co_await run_fenced<Receipt>(fence, std::move(step));
}

}  // namespace

boost::asio::awaitable<http::Response> transition_current(ServerState state, http::Request& request) {
  auto body = http::read_json_body<CurrentTransitionRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;

  // The server's own switch comes first and needs no database read. The completion's recorded
  // switch must be on as well, so turning on the server's switch does not open a completion that
  // was recorded without it.
  if (auto on = require_temporal_feature(state.temporal_features.root_current_write, "root-current-write"); !on) {
    co_return on.error().response();
  }
  auto completion = co_await completion_state(state, session.interaction);
  if (!completion) co_return completion.error().response();
  if (auto on =
          require_temporal_feature(completion->temporal_features.root_current_write, "completion-root-current-write");
      !on) {
    co_return on.error().response();
  }

  // The key goes in byte for byte, unescaped.
  std::string barrier_id = fmt::format("transition-{}-{}", session.interaction.value(), body->operation_key);
  const WriterSource source{.state = state, .interaction = session.interaction, .authority = session};
  // The body is moved away here, so the barrier id, which needs its operation key, has to be built
  // beforehand.
  auto receipt = co_await gated_transition(state, source, std::move(barrier_id), std::move(*body));
  co_return answer(receipt);
}

boost::asio::awaitable<http::Response> control_transition_current(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  auto body = http::read_json_body<CurrentTransitionRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  const auto interaction = graph::NodeId::unchecked(*id);

  if (auto on = require_temporal_feature(state.temporal_features.root_current_write, "root-current-write"); !on) {
    co_return on.error().response();
  }
  auto completion = co_await completion_state(state, interaction);
  if (!completion) co_return completion.error().response();
  if (auto on =
          require_temporal_feature(completion->temporal_features.root_current_write, "completion-root-current-write");
      !on) {
    co_return on.error().response();
  }
  // An advance or a return is refused here, before the gate is taken. This is what lets the shared
  // path skip pinning for control: each transition it sends on is an ending that moves no layer.
  if (moves_layer(body->transition)) {
    co_return ApiError::invalid("trusted control may only stop or fail a completion").response();
  }

  // For interaction 42 and key "k1" this gives "control-transition-42-k1", where the agent's route
  // gives "transition-42-k1", so the two routes do not share a barrier even under the same key.
  std::string barrier_id = fmt::format("control-transition-{}-{}", interaction.value(), body->operation_key);
  const WriterSource source{.state = state, .interaction = interaction, .authority = std::nullopt};
  auto receipt = co_await gated_transition(state, source, std::move(barrier_id), std::move(*body));
  co_return answer(receipt);
}

boost::asio::awaitable<http::Response> control_current_receipt(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  auto body = http::read_json_body<CurrentReceiptRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  const auto interaction = graph::NodeId::unchecked(*id);

  // The schema-read switches are asked for here, not the write switches, so receipts stay readable
  // where transitions are turned off.
  if (auto on = require_temporal_feature(state.temporal_features.schema_read, "schema-read"); !on) {
    co_return on.error().response();
  }
  auto completion = co_await completion_state(state, interaction);
  if (!completion) co_return completion.error().response();
  if (auto on = require_temporal_feature(completion->temporal_features.schema_read, "completion-schema-read"); !on) {
    co_return on.error().response();
  }

  auto receipt = co_await graph::completion::committed_receipt(state.database, interaction, body->operation_key);
  if (!receipt) co_return ApiError::from(receipt.error()).response();
  // No receipt under the key is a 404, which tells the caller that nothing was committed with it.
  // A failed lookup has already been answered above as an error, so the two cannot be confused.
  if (!*receipt) {
    co_return ApiError::make(404, "receipt_not_found", "No committed current transition has this operation key.")
        .response();
  }
  // A key reused for a different transition must not pass for a match, so a differing digest
  // answers a conflict instead of the receipt. Digests that differ only in letter case also
  // conflict.
  if ((*receipt)->request_digest != body->request_digest) {
    co_return ApiError::conflict("idempotency_conflict",
                                 "This operation key is committed with a different transition request digest.")
        .response();
  }
  co_return receipt_response(**receipt);
}

}  // namespace vostrek::graph_server

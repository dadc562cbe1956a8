/*
 * A submission passes through three layers: the handler reads the body and the caller, the gated
 * part decides whether a fence is needed, and the innermost part opens a writer and completes the
 * node. The gate is held from the receipt lookup to the end of the fence, so two submissions for
 * one interaction cannot interleave. The innermost part runs either inside the fence or, for a
 * finished repeat, on its own.
 */
#include "graph_server/routes/current/submit.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "graph/completion/complete.h"
#include "graph/completion/current.h"
#include "graph/completion/receipts.h"
#include "graph/interaction_handle.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/current/current_records.h"
#include "graph_server/routes/current/lifecycle_fence.h"
#include "graph_server/visual_assets/artifact_files.h"
#include "graph_server/state/asset_gates.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

using OutputAnswer = std::expected<graph::CompletionOutput, ApiError>;

boost::asio::awaitable<OutputAnswer> open_and_complete(const ServerState& state, const RuntimeAuthority& session,
                                                       graph::NodeId node) {
  // The writer is opened here and not before the fence, so failing to get one counts as a failed
  // step and the paused assets are resumed.
  auto writer = co_await session_writer(state, session);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  auto output = co_await graph::completion::complete(*writer, node);
  if (!output) co_return std::unexpected(ApiError::from(output.error()));
  co_return std::move(*output);
}

boost::asio::awaitable<OutputAnswer> gated_submission(const ServerState& state, const RuntimeAuthority& session,
                                                      graph::NodeId node) {
  auto gate = completion_asset_gate(state, session.interaction);
  // The lock lives as long as this local, which covers each return below. The receipt, the gate's
  // generation and its unfinalized keys must be read and used under the same hold.
  auto held = co_await gate->mutex.lock();

  // A submission whose return committed and whose fence completed answers
  // from the store without touching the service again.
  const std::string key(graph::completion::current::completion_submission_key);
  auto committed = co_await graph::completion::committed_receipt(state.database, session.interaction, key);
  if (!committed) co_return std::unexpected(ApiError::from(committed.error()));
  if (fence_completed(*committed, *gate)) co_return co_await open_and_complete(state, session, node);

  const graph::CompletionAuthority authority{.interaction = session.interaction, .epoch = session.authority_epoch};
  // Pinning comes before the pause, so a failure here can return at once with nothing to resume.
  auto pinned = co_await pin_artifact_fingerprints(state, std::nullopt, authority, gate->generation);
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));

  // For an interaction whose value is 42 the barrier is "complete-42", the same on each attempt.
  LifecycleFence fence(state, *gate, session.interaction, fmt::format("complete-{}", session.interaction.value()), key);
  // Capturing by reference is sound because the fence is awaited in this same coroutine, whose
  // frame keeps the referenced objects alive until the step is done.
  auto step = [&state, &session, node]() { return open_and_complete(state, session, node); };
  co_return co_await run_fenced<graph::CompletionOutput>(fence, std::move(step));
}

}  // namespace

boost::asio::awaitable<http::Response> submit_completion(ServerState state, http::Request& request) {
  auto body = http::read_json_body<CompleteRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  // The copy fixes the authority epoch for the whole request. A rebind or revocation in the
  // meantime raises the epoch, and the core then refuses this copy.
  const RuntimeAuthority session = *caller;

  auto output = co_await gated_submission(state, session, body->node_id);
  if (!output) co_return output.error().response();
  co_return http::Response::json_text(200, json::write_text(*output));
}

}  // namespace vostrek::graph_server

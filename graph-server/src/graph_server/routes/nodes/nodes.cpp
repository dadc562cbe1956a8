/*
 * Turns a submitted draft into a stored node. submit_node reads the body and the session, then
 * takes the interaction's asset gate and, while holding it, gets a writer and runs
 * prepare_and_write, which prepares assets, artifact and icon in turn and stores the node last. A
 * failed preparation therefore returns before anything is written to the graph. The preview is
 * requested with the same writer once the gate is free, and goes into the answer beside the node.
 */
#include "graph_server/routes/nodes/nodes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/interaction_handle.h"
#include "graph/model/artifact.h"
#include "graph/writer/nodes.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/nodes/node_records.h"
#include "graph_server/visual_assets/artifact_files.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/visual_assets/detail_assets.h"
#include "graph_server/visual_assets/draft_previews.h"
#include "graph_server/visual_assets/image_icons.h"
#include "support/http/extract.h"

namespace vostrek::graph_server {

namespace {

// Absent or null detail, a package that is no object, and a missing, non-array or empty "assets"
// all count as having none.
bool has_assets(const SubmitNodeRequest& request) {
  if (!request.authored_detail.has_value()) return false;
  const nlohmann::json& package = request.authored_detail.value();
  if (!package.is_object()) return false;
  const auto assets = package.find("assets");
  return assets != package.end() && assets->is_array() && !assets->empty();
}

// The preparations and the write, all under the interaction's gate.
boost::asio::awaitable<std::expected<graph::GraphNode, ApiError>> prepare_and_write(const ServerState& state,
                                                                                    const graph::GraphWriter& writer,
                                                                                    const RuntimeAuthority& session,
                                                                                    std::uint64_t asset_generation,
                                                                                    SubmitNodeRequest request) {
  // Stays unset when the package lists no assets, so the writer is passed "nothing prepared"
  // rather than an empty list.
  std::optional<std::vector<graph::PreparedDetailAsset>> prepared_assets;
  if (has_assets(request)) {
    auto prepared = co_await prepare_detail_assets(state, writer, asset_generation, request.authored_detail.value());
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    prepared_assets = std::move(*prepared);
  }

  std::optional<nlohmann::json> artifact = std::move(request.artifact);
  if (artifact) {
    // Validated as the client sent it, before the file check and before the fingerprint is added.
    if (auto valid = graph::validate_artifact(*artifact, false); !valid) {
      co_return std::unexpected(ApiError::from(valid.error()));
    }
    const auto kind = artifact->find("kind");
    // A kind that is missing or not a string becomes empty text here, since get on another type
    // would throw.
    const std::string kind_text = kind != artifact->end() && kind->is_string() ? kind->get<std::string>() : "";
    if (graph::is_file_artifact_kind(kind_text)) {
      // The computed fingerprint replaces one the client may have sent under that name. Artifacts
      // of other kinds are passed on without this step.
      auto fingerprint = co_await check_artifact_files(state, writer, asset_generation, *artifact);
      if (!fingerprint) co_return std::unexpected(std::move(fingerprint.error()));
      (*artifact)["fingerprint"] = std::move(*fingerprint);
    }
  }

  graph::NodeDraft draft = std::move(request.draft);
  // Needs the draft's icon, so it has to run before the draft is moved into the write below.
  auto prepared_icon = co_await prepare_image_icon(state, writer, session, asset_generation, draft.icon);
  if (!prepared_icon) co_return std::unexpected(std::move(prepared_icon.error()));

  // The artifact and the draft have been moved out of the request by now, but the authored detail
  // is still in place for this.
  auto change = request.authored_detail_change();
  auto stored = co_await graph::writer::submit_node_with_artifact(writer, std::move(draft), std::move(change),
                                                                  std::move(prepared_assets), std::move(*prepared_icon),
                                                                  std::move(artifact));
  if (!stored) co_return std::unexpected(ApiError::from(stored.error()));
  co_return std::move(*stored);
}

}  // namespace

boost::asio::awaitable<http::Response> submit_node(ServerState state, http::Request& request) {
  auto body = http::read_json_body<SubmitNodeRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;

  // Both are declared outside the block because they outlive the gate: the writer serves the
  // preview, the result becomes the answer. They are optional because they can only be filled
  // inside it.
  std::optional<graph::GraphWriter> writer;
  std::optional<std::expected<graph::GraphNode, ApiError>> stored;
  {
    auto gate = completion_asset_gate(state, session.interaction);
    // Held to the end of the block, through every await in it, and also released by the early
    // return. The lock is declared after the gate, so it is destroyed first, while the gate is
    // still there.
    auto held = co_await gate->mutex.lock();
    // Read under the lock, so each preparation of this request works with the same generation.
    const std::uint64_t asset_generation = gate->generation;
    auto made = co_await session_writer(state, session);
    if (!made) co_return made.error().response();
    writer.emplace(std::move(*made));
    stored.emplace(co_await prepare_and_write(state, *writer, session, asset_generation, std::move(*body)));
  }
  if (!*stored) co_return stored->error().response();

  NodeAnswer answer{.node = std::move(**stored), .preview = std::nullopt};
  // Released before the preview: a slow renderer holds back no write.
  const bool previews = session.profile.preview == GraphPreviewCapability::enabled;
  // The node is already stored at this point, so the preview only adds to the answer and has no
  // refusal of its own here.
  answer.preview = co_await state.previews.drafts->preview(PreviewTarget::node(answer.node.id), *writer, previews);
  co_return http::Response::json_text(200, node_answer_text(answer));
}

}  // namespace vostrek::graph_server

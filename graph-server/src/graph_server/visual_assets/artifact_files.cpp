/*
 * Has the visual-assets service check the files of an artifact and turns its answer into a
 * fingerprint or an API error. A single check runs between two tests of the caller's authority,
 * and its answer is read by a function that needs no connection. Pinning lists the draft
 * artifacts, runs that check on each file-backed one in turn and stores the fingerprint through
 * the same writer.
 */
#include "graph_server/visual_assets/artifact_files.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/model/artifact.h"
#include "graph/reads/artifacts.h"
#include "graph/reads/interaction.h"
#include "graph/writer/artifacts.h"
#include "graph_server/state/server_state.h"
#include "graph_server/visual_assets/detail_assets.h"
#include "graph_server/visual_assets/exchange.h"

namespace vostrek::graph_server {

namespace {

// A missing member and one that is not text both give the fallback, so a malformed error body
// cannot make the reading throw.
std::string text_or(const nlohmann::json& body, const char* pointer, const std::string& fallback) {
  const nlohmann::json::json_pointer at(pointer);
  if (body.contains(at) && body.at(at).is_string()) return body.at(at).get<std::string>();
  return fallback;
}

}  // namespace

// Sorts the answer by status first, then by error code. A 400 whose code starts with "artifact_"
// becomes a 422 with that code, a 500 without such a code is relayed with its status and text, and
// a 200 must still carry a text fingerprint.
std::expected<std::string, ApiError> artifact_check_answer(unsigned status, const nlohmann::json& body,
                                                           const std::string& text) {
  if (status < 200 || status > 299) {
    const std::string code = text_or(body, "/error/code", {});
    if (!code.starts_with("artifact_")) {
      return std::unexpected(ApiError::relayed(static_cast<std::uint16_t>(status), text));
    }
    // The service's refusal of the files, told the way the graph tells
    // its own findings.
    auto error = ApiError::make(422, code, text_or(body, "/error/message", code));
    // The path has a default, so the issue built next can dereference it and repeats the same
    // code, path and message as the error itself.
    error.path = text_or(body, "/error/path", "artifact.source.file");
    error.issues = std::vector{graph::ValidationIssue(code, *error.path, error.message)};
    return std::unexpected(std::move(error));
  }
  const nlohmann::json::json_pointer fingerprint("/result/fingerprint");
  if (!body.contains(fingerprint) || !body.at(fingerprint).is_string()) {
    return std::unexpected(ApiError::artifact_files_unavailable());
  }
  return body.at(fingerprint).get<std::string>();
}

boost::asio::awaitable<std::expected<std::string, ApiError>> check_artifact_files(const ServerState& state,
                                                                                  const graph::GraphWriter& writer,
                                                                                  std::uint64_t asset_generation,
                                                                                  const nlohmann::json& artifact) {
  // Tested before anything is sent, so a revoked authority causes no call to the service.
  if (auto active = co_await graph::reads::require_active_authority(writer); !active) {
    co_return std::unexpected(ApiError::from(active.error()));
  }
  const auto bridge = registered_visual_assets_bridge(state);
  if (!bridge) co_return std::unexpected(ApiError::artifact_files_unavailable());
  // Files are the thread's, also for an interaction of a project.
  nlohmann::json operation = {{"artifact", artifact},
                              {"kind", "check-artifact"},
                              {"scope", {{"kind", "thread"}, {"threadId", writer.scope().thread.value()}}}};
  const auto envelope = completion_envelope(*bridge, asset_generation, writer.scope().root,
                                            interaction_scope(writer.scope()), std::move(operation));
  // The coroutine is suspended here and the authority may be revoked meanwhile, hence the second
  // test below.
  auto reply = co_await exchange_visual_assets(state, *bridge, envelope);
  if (!reply) co_return std::unexpected(ApiError::artifact_files_unavailable());
  // Comes before the answer is read, so a lost authority is reported even when the service refused
  // the files as well. A failed delivery has already returned by then.
  if (auto active = co_await graph::reads::require_active_authority(writer); !active) {
    co_return std::unexpected(ApiError::from(active.error()));
  }
  co_return artifact_check_answer(reply->status, *reply->body, reply->text);
}

boost::asio::awaitable<std::expected<void, ApiError>> pin_artifact_fingerprints(
    const ServerState& state, std::optional<graph::CurrentTransition> transition, graph::CompletionAuthority authority,
    std::uint64_t asset_generation) {
  // Nothing to present under an authority that no longer holds.
  auto writer = co_await graph::writer_for_completion_authority(state.database, authority);
  // No writer means success with nothing pinned, and so does an inactive authority on the next
  // line. This differs from `check_artifact_files`, where an inactive authority is an error.
  if (!writer) co_return std::expected<void, ApiError>{};
  if (auto active = co_await graph::reads::require_active_authority(*writer); !active)
    co_return std::expected<void, ApiError>{};

  auto listed = co_await graph::reads::draft_artifacts_for(*writer, std::move(transition));
  if (!listed) co_return std::unexpected(ApiError::from(listed.error()));
  for (auto& [node, artifact] : *listed) {
    // Artifacts without a text "kind", or of a kind that is not file-backed, have no files to
    // check and are passed over.
    const auto kind = artifact.find("kind");
    if (kind == artifact.end() || !kind->is_string() || !graph::is_file_artifact_kind(kind->get<std::string>())) {
      continue;
    }
    // Check and pin finish for one node before the next begins. If the second of three file
    // artifacts fails, the first stays pinned and the third is not checked.
    auto fingerprint = co_await check_artifact_files(state, *writer, asset_generation, artifact);
    // The node is named here because the check knows only the artifact; errors other than 422 pass
    // through unchanged.
    if (!fingerprint) co_return std::unexpected(name_artifact_node(std::move(fingerprint.error()), node));
    auto pinned = co_await graph::writer::pin_artifact_fingerprint(*writer, node, std::move(*fingerprint));
    if (!pinned) co_return std::unexpected(ApiError::from(pinned.error()));
  }
  co_return std::expected<void, ApiError>{};
}

}  // namespace vostrek::graph_server

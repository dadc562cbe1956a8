#pragma once
// Artifact files: the files that a file-backed artifact names are checked
// by the visual-assets service ("check-artifact"), which answers their
// fingerprint; the graph server never opens them. A submitted artifact is
// checked once; before a completion presents its drafts, every draft
// artifact it presents is checked again and its fingerprint pinned.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "graph/completion/authority.h"
#include "graph/model/current.h"
#include "graph_server/api/api_error.h"

namespace vostrek::graph {
class GraphWriter;
}

namespace vostrek::graph_server {

struct ServerState;

// The fingerprint of the artifact's files. The caller holds the
// interaction's asset gate, whose generation it passes. Failures: the
// authority's graph error (checked before and after); 503
// "artifact_files_unavailable" for no service, no delivery, an answer that
// is not JSON or a 2xx answer without a text "/result/fingerprint"; a 422
// of the service's code for a refusal whose "/error/code" starts
// "artifact_"; the service's own status and body for any other refusal.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ApiError>> check_artifact_files(
    const ServerState& state, const graph::GraphWriter& writer, std::uint64_t asset_generation,
    const nlohmann::json& artifact);

// The answer of a check that the service gave with `status` and `body`,
// as `check_artifact_files` reads it.
[[nodiscard]] std::expected<std::string, ApiError> artifact_check_answer(unsigned status, const nlohmann::json& body,
                                                                         const std::string& text);

// Checks and pins every file artifact that the completion is about to
// present (without a transition: as submitted; with an advance or return:
// as that transition presents it), in node id order; the first failure
// ends it, earlier pins stay. An authority that is gone or no longer
// active makes this a success that does nothing. The caller holds the
// interaction's asset gate.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> pin_artifact_fingerprints(
    const ServerState& state, std::optional<graph::CurrentTransition> transition, graph::CompletionAuthority authority,
    std::uint64_t asset_generation);

}  // namespace vostrek::graph_server

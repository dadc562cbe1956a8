#pragma once
// Artifact details of a node (a file in the thread folder, a web address or
// a web app the desktop opens beside the graph) and the layer renderer rule
// that gives every such node an artifact layer of its own.
//
// These checks only look at the JSON: a web app's server command and seed
// data are validated and stored here, never run.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"

namespace vostrek::graph {

struct GraphNode;

// In the order messages list them.
inline constexpr std::array<std::string_view, 10> artifact_kinds = {"website", "pdf", "video", "image", "markdown",
                                                                    "url",     "app", "docx",  "xlsx",  "pptx"};

// Every rule of the artifact details, first failure returned. With
// `require_fingerprint` unset a file kind's "fingerprint" is not examined.
[[nodiscard]] GraphResult<void> validate_artifact(const nlohmann::json& artifact, bool require_fingerprint);

// The kind's extensions with their leading "."; empty for "url", "app" and
// any text that is no kind.
std::span<const std::string_view> artifact_extensions(std::string_view kind);
bool is_file_artifact_kind(std::string_view kind);

// One member of a layer as the renderer rules see it.
struct RendererMember {
  std::string id;  // the node id in decimal
  bool has_artifact = false;
};

// Renderer absent: no member may have artifact details (ValidationIssues
// with one issue). Renderer "artifact": exactly one member, with artifact
// details, and no edges. Any other renderer is refused.
[[nodiscard]] GraphResult<void> validate_renderer_members(std::optional<std::string_view> renderer,
                                                          std::span<const RendererMember> members,
                                                          std::size_t edge_count);
[[nodiscard]] GraphResult<void> validate_layer_renderer(std::optional<std::string_view> renderer,
                                                        std::span<const GraphNode> nodes, std::size_t edge_count);

// ---- Building blocks -------------------------------------------------------

// Members visited in ascending name order; the first one not in `accepted`
// fails with `code` at "<path>.<name>". An object without members passes.
[[nodiscard]] GraphResult<void> keys_within(const nlohmann::json& object, std::span<const std::string_view> accepted,
                                            std::string_view path, std::string_view code = "artifact_field_unknown");

// A path relative to the thread folder that stays inside it; on success the
// text exactly as given (a view into `value`).
[[nodiscard]] GraphResult<std::string_view> validate_relative_path(const nlohmann::json& value, std::string_view path);

// https (when allowed) or plain http on a loopback host (localhost,
// 127.0.0.1, [::1], in any form the WHATWG URL host parser normalises to
// them), with a host, no user information, no white space, at most 2048 bytes.
[[nodiscard]] GraphResult<void> validate_url_allowing(const nlohmann::json& value, std::string_view path,
                                                      bool allow_https);

[[nodiscard]] GraphResult<void> validate_part(std::string_view kind, const nlohmann::json& part);
[[nodiscard]] GraphResult<void> validate_server(const nlohmann::json& server);
[[nodiscard]] GraphResult<void> validate_seed(std::string_view kind, const nlohmann::json& seed);

}  // namespace vostrek::graph

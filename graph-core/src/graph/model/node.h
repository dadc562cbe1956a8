#pragma once
// Graph nodes as stored and returned, node drafts as agents submit them, the
// invoke origin of an interaction, and image assets prepared for a node.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/icon.h"
#include "graph/model/ids.h"
#include "graph/model/record_state.h"
#include "support/json/shape.h"

namespace vostrek::graph {

// The kind of every interaction node.
inline constexpr std::string_view user_interaction_kind = "user-interaction";

// The kind a draft takes when it names none.
constexpr std::string_view default_kind() noexcept { return "concept"; }

struct GraphNode {
  NodeId id;
  // Absent for the interaction node of a message.
  std::optional<std::string> client_key;
  // The invoke action that started an interaction node.
  std::optional<ActionId> leased_action_id;
  std::string kind;
  // Canonical icon text: a symbol name or compact ImageIcon JSON.
  std::string icon;
  std::string title;
  std::string detail;
  // Kept exactly as stored.
  std::optional<nlohmann::json> authored_detail;
  std::optional<nlohmann::json> artifact;
  RecordState state = RecordState::draft;

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

// Read out of the submit-node body, whose other members belong to the route.
struct NodeDraft {
  std::string client_key;
  std::string kind = std::string(default_kind());
  std::string icon;  // as the `wire` icon codec read it; canonicalised by validate()
  std::string title;
  std::string detail;

  // The canonical icon text, or the first failed rule as one Validation
  // finding. Texts are neither trimmed nor limited in length.
  [[nodiscard]] GraphResult<std::string> validate() const;

  friend bool operator==(const NodeDraft&, const NodeDraft&) = default;
};

// What a node submission does with the stored authored detail: the request
// had no member (keep), had null (clear) or had a document (replace).
struct AuthoredDetailChange {
  enum class Kind { keep, clear, replace };
  Kind kind = Kind::keep;
  nlohmann::json document;  // replace only

  static AuthoredDetailChange keep() { return {}; }
  static AuthoredDetailChange clear() { return {.kind = Kind::clear, .document = {}}; }
  static AuthoredDetailChange replace(nlohmann::json document) {
    return {.kind = Kind::replace, .document = std::move(document)};
  }
};

// The interaction was started by invoking an action that another
// interaction's completion published.
struct InteractionInvocation {
  NodeId source_interaction_node_id;
  ActionId source_action_id;

  friend bool operator==(const InteractionInvocation&, const InteractionInvocation&) = default;
};

// One image asset as the visual-assets service prepared it. Values are
// carried as reported; the store and the submit route check them.
struct PreparedDetailAsset {
  std::string asset_id;
  std::string digest_sha256;
  std::string media_type;
  std::uint64_t byte_length = 0;
  std::string provenance_source;
  std::string provenance_file_name;
  std::vector<std::uint8_t> content;  // JSON: standard padded Base64

  friend bool operator==(const PreparedDetailAsset&, const PreparedDetailAsset&) = default;
};

// Strict Base64 for the `content` member: canonical padding required.
bool read_base64_content(json::Reader& in, std::vector<std::uint8_t>& out);
void write_base64_content(json::Writer& out, const std::vector<std::uint8_t>& content);

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::GraphNode> {
  using T = graph::GraphNode;
  static constexpr std::string_view name = "GraphNode";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::optional("clientKey", &T::client_key, json::omit, json::app_may_be_left_off),
      json::optional("leasedActionId", &T::leased_action_id, json::app_may_be_left_off),
      json::required("kind", &T::kind), json::required("icon", &T::icon, graph::icon::wire),
      json::required("title", &T::title), json::required("detail", &T::detail),
      json::optional("authoredDetail", &T::authored_detail, json::omit, json::app_may_be_left_off),
      json::optional("artifact", &T::artifact, json::omit, json::app_may_be_left_off),
      json::required("state", &T::state));
};

template <>
struct Shape<graph::NodeDraft> {
  using T = graph::NodeDraft;
  static constexpr std::string_view name = "NodeDraft";
  static constexpr auto members = json::members(
      json::required("clientKey", &T::client_key), json::defaulted("kind", &T::kind, graph::default_kind()),
      json::required("icon", &T::icon, graph::icon::wire), json::required("title", &T::title),
      json::required("detail", &T::detail));
};

template <>
struct Shape<graph::InteractionInvocation> {
  using T = graph::InteractionInvocation;
  static constexpr std::string_view name = "InteractionInvocation";
  static constexpr auto members =
      json::members(json::required("sourceInteractionNodeId", &T::source_interaction_node_id),
                    json::required("sourceActionId", &T::source_action_id));
};

template <>
struct Shape<graph::PreparedDetailAsset> {
  using T = graph::PreparedDetailAsset;
  static constexpr std::string_view name = "PreparedDetailAsset";
  static constexpr auto members = json::members(
      json::required("assetId", &T::asset_id), json::required("digestSha256", &T::digest_sha256),
      json::required("mediaType", &T::media_type), json::required("byteLength", &T::byte_length),
      json::required("provenanceSource", &T::provenance_source),
      json::required("provenanceFileName", &T::provenance_file_name),
      json::required("content", &T::content, json::with(&graph::read_base64_content, &graph::write_base64_content)));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json

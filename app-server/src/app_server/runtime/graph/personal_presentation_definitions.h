#pragma once
// The built-in personal presentation versions: per version key a title, the
// preference nodes with their guidance, the edges between them and where
// each node sits in the version's root layer.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/runtime/runtime_error.h"
#include "graph/model/ids.h"

namespace vostrek::app_server::runtime {

struct PersonalPresentationNode {
  std::string client_key;
  std::string kind;
  std::string icon;
  std::string title;
  std::string detail;  // the guidance an agent reads

  friend bool operator==(const PersonalPresentationNode&, const PersonalPresentationNode&) = default;
};

struct PersonalPresentationPosition {
  double x = 0;
  double y = 0;

  friend bool operator==(const PersonalPresentationPosition&, const PersonalPresentationPosition&) = default;
};

struct PersonalPresentationDefinition {
  std::string title;
  std::vector<PersonalPresentationNode> nodes;
  // Indexes into `nodes`: (from, to).
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  // One per node, in the order of `nodes`.
  std::vector<PersonalPresentationPosition> positions;

  friend bool operator==(const PersonalPresentationDefinition&, const PersonalPresentationDefinition&) = default;
};

// "personal-presentation-v0" .. "-v4" and "-v6", in that order; there is no
// version 5.
std::span<const std::string_view> personal_presentation_version_keys();
bool is_personal_presentation_version_key(std::string_view key);

// Configuration "unknown personal presentation version <key>" for any other
// key.
std::expected<PersonalPresentationDefinition, RuntimeError> personal_presentation_definition(std::string_view key);

// {"node": id, "graphCapabilityProfile": {"search": "disabled"}}: a token that
// may author the node's graph but neither search nor preview.
nlohmann::json materialization_capability_request(graph::NodeId node);

}  // namespace vostrek::app_server::runtime

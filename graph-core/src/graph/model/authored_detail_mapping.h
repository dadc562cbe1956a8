#pragma once
// Rewrites the action references inside an authored detail package through
// a caller's mapping and seals the package again. The share export uses it
// to point every mounted action at the export's portable ids.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"
#include "graph/model/action.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

template <class T>
using IssueResult = std::expected<T, ValidationIssue>;

// Called as mapping(action reference, capability kind); gives the value that
// takes the reference's place.
using AuthoredDetailActionMapping =
    std::function<IssueResult<nlohmann::json>(const nlohmann::json& action, std::string_view kind)>;

// The package is validated before and after the rewrite; the first issue
// (the validator's or the mapping's) ends it and nothing partial comes back.
// `integritySha256` of the result covers the rewritten package.
[[nodiscard]] IssueResult<nlohmann::json> map_authored_detail_actions(const nlohmann::json& package,
                                                                      const AuthoredDetailActionMapping& mapping);

// The export's portable id tables. Each call hands out the text bound to a
// graph id, binding the next free one on first sight, so every mount that
// names one action gets one id.
class PortableIdTables {
 public:
  virtual ~PortableIdTables() = default;
  virtual std::string node(NodeId id) = 0;
  virtual std::string layer(LayerId id) = 0;
  virtual std::string action(ActionId id) = 0;
};

// The snapshot's accepted actions, grouped by their source node.
using ActionsBySourceNode = std::map<NodeId, std::vector<GraphAction>>;

// The mapping for one exported node: a reference must resolve to exactly one
// accepted action of that node whose kind fits the capability, and becomes
// {clientKey, sourceNode{clientKey}[, sourceLayer{clientKey}]} of portable
// ids. Holds references: the tables and actions must outlive it.
class ShareDetailMapping {
 public:
  ShareDetailMapping(NodeId node_id, std::optional<std::string> node_client_key, const ActionsBySourceNode& actions,
                     PortableIdTables& ids)
      : node_id_(node_id), node_client_key_(std::move(node_client_key)), actions_(&actions), ids_(&ids) {}

  IssueResult<nlohmann::json> operator()(const nlohmann::json& action, std::string_view kind) const;

 private:
  NodeId node_id_;
  std::optional<std::string> node_client_key_;
  const ActionsBySourceNode* actions_;
  PortableIdTables* ids_;
};

// "share_detail_binding_invalid" at "authoredDetail.mounts".
ValidationIssue invalid_share_binding();

}  // namespace vostrek::graph

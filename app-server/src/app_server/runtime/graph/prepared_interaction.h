#pragma once
// A message whose interaction node exists on the graph server and whose run
// has not started, with everything the run is bound to; and the moves of its
// graph token: activation once the product binding is stored, revocation
// when it will not run.
//
// The token is generated here, never minted by the graph server, and stays
// unknown to the graph server until activation binds it to the
// interaction's completion.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/records/catalog/execution_plan.h"
#include "app_server/runtime/graph/control_records.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/graph/personal_presentation_execution.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "support/async/awaitable_fwd.h"
#include "support/json/shape.h"

namespace vostrek::app_server::runtime {

inline constexpr std::string_view unconfined_host_access_disclosure =
    "Filesystem and network access were not hard-confined.";

// What the run's permission profile grants, as the product binding stores
// it. Its JSON form is an object with its members in name order.
struct EffectivePermissionReceipt {
  std::string authority;
  bool binding_present = true;
  std::optional<std::string> disclosure;  // written as null when none
  std::string label;
  std::string permission_profile_id;
  std::string reviewer;
  std::uint32_t schema_version = 1;
  bool unconfined_host_access = false;

  // Unconfined exactly when the authority is "unrestricted".
  static EffectivePermissionReceipt of(const permissions::PermissionProfile& profile);

  friend bool operator==(const EffectivePermissionReceipt&, const EffectivePermissionReceipt&) = default;
};

// The epoch of the capability binding; every copy of one prepared
// interaction shares the cell.
using AuthorityEpochCell = std::shared_ptr<std::atomic<std::uint64_t>>;

struct PreparedInteraction {
  graph::NodeId graph_node_id;
  std::string graph_token;  // hyphenated lower-case random version 4 UUID
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string permission_profile_id;
  std::string effective_execution_digest;
  std::vector<graph::InteractionInputChild> input_children;  // empty for a reused node
  HarnessConfiguration harness_configuration;
  std::optional<product::ExecutionModelSelection> model_selection;
  std::optional<product::ExecutionHarnessPolicy> harness_policy;
  std::optional<std::string> personal_presentation_version_key;
  std::optional<graph::NodeId> personal_presentation_version_id;  // present exactly when the key is
  EffectivePermissionReceipt effective_permission_receipt;
  AuthorityEpochCell authority_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);

  // Both absent, or both present and equal in every member.
  bool matches_model_selection(const std::optional<product::ExecutionModelSelection>& selection) const;

  // 0 until an activation stored the graph server's epoch.
  std::uint64_t activated_authority_epoch() const;
};

// A fresh capability token: the text form of a random version 4 UUID.
std::string new_graph_token();

// The compact JSON text of the receipt, members in name order.
std::string effective_permission_receipt_text(const EffectivePermissionReceipt& receipt);

// The body that binds the prepared token: {"node", "graphToken",
// "graphCapabilityProfile": {"search", "preview"}}.
nlohmann::json activation_request(const PreparedInteraction& prepared);

// Binds the prepared token to the interaction's completion with the
// configuration's capability profile. Up to four attempts, each raced
// against the client's `attempt_timeout`: a time-out, transport failure or undecodable answer, or an answer naming
// another token, is tried again after 25 ms times the attempt number; any
// other failure ends it at once (pauses of attempt × the client's
// `retry_pause`). On success the epoch is stored in the
// shared cell; a failure leaves the cell unchanged.
async::Awaitable<std::expected<void, RuntimeError>> activate_prepared(const RuntimeClient& client,
                                                                      const PreparedInteraction& prepared);

// Revokes the prepared token whether or not it was activated; the prepared
// interaction is gone either way. The result is the revocation's.
async::Awaitable<std::expected<void, RuntimeError>> discard_prepared(const RuntimeClient& client,
                                                                     PreparedInteraction prepared);

// Mints a search-less capability for the node (the server makes the
// token): one POST, no time-out, no retry.
async::Awaitable<std::expected<RemintCapabilityResponse, RuntimeError>> mint_capability(const RuntimeClient& client,
                                                                                        graph::NodeId node);

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Shape<app_server::runtime::EffectivePermissionReceipt> {
  using T = app_server::runtime::EffectivePermissionReceipt;
  static constexpr std::string_view name = "EffectivePermissionReceipt";
  static constexpr auto members =
      json::members(json::required("authority", &T::authority), json::required("bindingPresent", &T::binding_present),
                    json::optional("disclosure", &T::disclosure), json::required("label", &T::label),
                    json::required("permissionProfileId", &T::permission_profile_id),
                    json::required("reviewer", &T::reviewer), json::required("schemaVersion", &T::schema_version),
                    json::required("unconfinedHostAccess", &T::unconfined_host_access));
};

}  // namespace vostrek::json

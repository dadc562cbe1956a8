#include "app_server/runtime/graph/personal_presentation.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/capability_revocation.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/control_records.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/graph/personal_presentation_definitions.h"
#include "app_server/runtime/runtime_client.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/context.h"

namespace vostrek::app_server::runtime {

namespace personal_presentation {
namespace {

constexpr std::string_view contract_mismatch = "graph personal presentation contract must use schema version 1";
constexpr std::string_view creation_phase = "personal presentation version creation";
constexpr std::string_view publication_phase = "personal presentation publication";

// The answer member at `pointer` as a signed 64-bit id; none when it is
// missing, another type, fractional or too large.
std::optional<std::int64_t> answer_id(const nlohmann::json& answer, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!answer.contains(at)) return std::nullopt;
  const auto& id = answer.at(at);
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

// Only a JSON integer counts: 1.0 and "1" are another contract.
bool is_integer(const nlohmann::json* value, std::uint64_t expected) {
  if (value == nullptr || !value->is_number_integer()) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == expected;
  return value->get<std::int64_t>() == static_cast<std::int64_t>(expected);
}

struct CreatedInteraction {
  GraphNodeResponse node;
};

}  // namespace
}  // namespace personal_presentation
}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Shape<app_server::runtime::personal_presentation::CreatedInteraction> {
  using T = app_server::runtime::personal_presentation::CreatedInteraction;
  static constexpr std::string_view name = "CreateInteractionResponse";
  static constexpr auto members = json::members(json::required("node", &T::node));
};

}  // namespace vostrek::json

namespace vostrek::app_server::runtime {

namespace personal_presentation {
namespace {

RuntimeTask<graph::NodeId> create_profile_interaction(const RuntimeClient& client, std::string_view key,
                                                      const PersonalPresentationDefinition& definition) {
  auto url = client.graph_endpoint("api/control/interactions");
  if (!url) co_return std::unexpected(std::move(url.error()));
  std::string identity(personal_presentation_input_identity_prefix);
  identity += key;
  nlohmann::json body{{"projectId", nullptr},
                      {"threadId", personal_presentation_profile_thread_id},
                      {"text", definition.title},
                      {"inputIdentity", std::move(identity)},
                      {"inputDigest", graph::interaction_input_digest(definition.title, {})},
                      {"contexts", nlohmann::json::array()},
                      {"mintCapability", false},
                      {"personalPresentationProfile", true}};
  auto answer = co_await client.post_idempotent(std::move(*url), client.graph_control_token, std::move(body),
                                                std::string(creation_phase), 200);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto created = read_answer<CreatedInteraction>(*answer);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return graph::NodeId::unchecked(created->node.id);
}

RuntimeTask<std::string> bind_authoring_token(const RuntimeClient& client, graph::NodeId node,
                                              std::chrono::milliseconds limit) {
  auto url = client.graph_endpoint("api/control/capabilities");
  if (!url) co_return std::unexpected(std::move(url.error()));
  RuntimeRequest request{.method = "POST",
                         .url = std::move(*url),
                         .token = client.graph_control_token,
                         .json_body = compact_json(materialization_capability_request(node)),
                         .timeout = limit};
  auto answer = co_await client.send(std::move(request), 200);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto bound = read_answer<RemintCapabilityResponse>(*answer);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return std::move(bound->graph_token);
}

RuntimeTask<std::int64_t> author(const RuntimeClient& client, const std::string& token, std::string path,
                                 nlohmann::json body, const char* id_pointer, std::string_view omitted) {
  auto answer = co_await client.graph_capability_post(std::move(path), token, std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto id = answer_id(*answer, id_pointer);
  if (!id) co_return std::unexpected(RuntimeError::protocol(std::string(omitted)));
  co_return *id;
}

// Authors the version's graph with the bound token, submits, checks the
// accepted root and publishes.
RuntimeTask<MaterializedPersonalPresentationVersion> author_version(const RuntimeClient& client,
                                                                    const PersonalPresentationDefinition& definition,
                                                                    graph::NodeId node, std::string token,
                                                                    std::chrono::milliseconds publication_attempt) {
  std::vector<std::int64_t> node_ids;
  for (const auto& preference : definition.nodes) {
    nlohmann::json body{{"clientKey", preference.client_key},
                        {"kind", preference.kind},
                        {"icon", preference.icon},
                        {"title", preference.title},
                        {"detail", preference.detail}};
    auto id = co_await author(client, token, "api/graph/nodes", std::move(body), "/node/id",
                              "graph server omitted a personal presentation node ID");
    if (!id) co_return std::unexpected(std::move(id.error()));
    node_ids.push_back(*id);
  }

  std::vector<std::int64_t> edge_ids;
  for (std::size_t i = 0; i < definition.edges.size(); ++i) {
    const auto [from, to] = definition.edges[i];
    if (from >= node_ids.size() || to >= node_ids.size()) {
      co_return std::unexpected(RuntimeError::configuration("personal presentation edge names a missing node"));
    }
    nlohmann::json body{{"clientKey", "preference-edge-" + std::to_string(i)},
                        {"endpoints", {node_ids[from], node_ids[to]}}};
    auto id = co_await author(client, token, "api/graph/edges", std::move(body), "/edge/id",
                              "graph server omitted a personal presentation edge ID");
    if (!id) co_return std::unexpected(std::move(id.error()));
    edge_ids.push_back(*id);
  }

  auto placements = nlohmann::json::array();
  for (std::size_t i = 0; i < node_ids.size() && i < definition.positions.size(); ++i) {
    placements.push_back({{"nodeId", node_ids[i]}, {"x", definition.positions[i].x}, {"y", definition.positions[i].y}});
  }
  nlohmann::json layer{{"clientKey", "personal-presentation-root"},
                       {"nodes", node_ids},
                       {"edges", edge_ids},
                       {"layout", {{"version", 1}, {"placements", std::move(placements)}, {"edgeShape", "default"}}}};
  auto root = co_await author(client, token, "api/graph/layers", std::move(layer), "/layer/id",
                              "graph server omitted the personal presentation root layer ID");
  if (!root) co_return std::unexpected(std::move(root.error()));

  nlohmann::json action{{"clientKey", "personal-presentation-response"},
                        {"sourceNodeId", node.value()},
                        {"kind", "navigate"},
                        {"relation", "expand"},
                        {"label", "Personal presentation"},
                        {"variant", "pill"},
                        {"targetLayerId", *root}};
  auto acted = co_await client.graph_capability_post("api/graph/actions", token, std::move(action));
  if (!acted) co_return std::unexpected(std::move(acted.error()));

  nlohmann::json submit{{"nodeId", node.value()}};
  auto output =
      co_await client.graph_capability_post("api/graph/submit", token, std::move(submit), runtime_graph_answer_limit);
  if (!output) co_return std::unexpected(std::move(output.error()));

  auto closure = co_await accepted_graph_closure(client, node);
  if (!closure) co_return std::unexpected(std::move(closure.error()));
  if (closure->root_layer_id.value() != *root) {
    co_return std::unexpected(
        RuntimeError::protocol("personal presentation submission returned a mismatched root layer"));
  }

  auto published = co_await publish_personal_presentation_version(client, node, publication_attempt);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return MaterializedPersonalPresentationVersion{compact_json(*output), node, closure->root_layer_id};
}

}  // namespace
}  // namespace personal_presentation

RuntimeTask<void> detect_personal_presentation_support(RuntimeClient& client, PersonalPresentationTimeouts timeouts) {
  auto url = client.graph_endpoint("api/control/personal-presentation");
  if (!url) co_return std::unexpected(std::move(url.error()));
  RuntimeRequest request{.method = "GET",
                         .url = std::move(*url),
                         .token = client.graph_control_token,
                         .json_body = std::nullopt,
                         .timeout = timeouts.detection};
  auto contract = co_await client.send(std::move(request), 200);
  if (!contract) co_return std::unexpected(std::move(contract.error()));

  const nlohmann::json* version = nullptr;
  if (contract->is_object()) {
    auto found = contract->find("schemaVersion");
    if (found != contract->end()) version = &*found;
  }
  if (personal_presentation::is_integer(version, 1)) {
    client.personal_presentation_supported = true;
    co_return RuntimeResult<void>{};
  }
  if (personal_presentation::is_integer(version, 0) && client.catalog && is_test_catalog(*client.catalog))
    co_return RuntimeResult<void>{};
  co_return std::unexpected(RuntimeError::protocol(std::string(personal_presentation::contract_mismatch)));
}

RuntimeTask<MaterializedPersonalPresentationVersion> ensure_personal_presentation_version(
    const RuntimeClient& client, std::string version_key, PersonalPresentationTimeouts timeouts) {
  auto definition = personal_presentation_definition(version_key);
  if (!definition) co_return std::unexpected(std::move(definition.error()));

  auto node = co_await personal_presentation::create_profile_interaction(client, version_key, *definition);
  if (!node) co_return std::unexpected(std::move(node.error()));

  auto output = co_await completion_output(client, *node);
  if (!output) co_return std::unexpected(std::move(output.error()));

  // A start cut off while authoring may have left its token bound to the
  // node; no token of it outlives this start.
  auto cleared = co_await invalidate_node_capabilities(client, *node);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));

  if (*output) {
    auto closure = co_await accepted_graph_closure(client, *node);
    if (!closure) co_return std::unexpected(std::move(closure.error()));
    auto published = co_await publish_personal_presentation_version(client, *node, timeouts.publication_attempt);
    if (!published) co_return std::unexpected(std::move(published.error()));
    co_return MaterializedPersonalPresentationVersion{compact_json(**output), *node, closure->root_layer_id};
  }

  auto token = co_await personal_presentation::bind_authoring_token(client, *node, timeouts.capability_binding);
  if (!token) co_return std::unexpected(std::move(token.error()));

  auto authored =
      co_await personal_presentation::author_version(client, *definition, *node, *token, timeouts.publication_attempt);
  auto revoked = co_await revoke_capability(client, std::move(*token));
  if (authored && revoked) co_return authored;
  if (!authored && revoked) co_return authored;
  if (!authored)
    co_return std::unexpected(RuntimeError::cleanup(std::move(authored.error()), std::move(revoked.error())));
  co_return std::unexpected(std::move(revoked.error()));
}

RuntimeTask<void> publish_personal_presentation_version(const RuntimeClient& client,
                                                        graph::NodeId version_interaction_node,
                                                        std::chrono::milliseconds attempt_timeout) {
  auto url = client.graph_endpoint("api/control/personal-presentation/versions");
  if (!url) co_return std::unexpected(std::move(url.error()));
  const nlohmann::json body{{"versionInteractionNodeId", version_interaction_node.value()}};
  RuntimeClient::Attempt attempt = [&client, url = std::move(*url), body, attempt_timeout](int) {
    return client.post_within(url, body, client.graph_control_token, 200,
                              std::string(personal_presentation::publication_phase), attempt_timeout);
  };
  auto published = co_await client.retry_idempotent(std::move(attempt));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return RuntimeResult<void>{};
}

}  // namespace vostrek::app_server::runtime

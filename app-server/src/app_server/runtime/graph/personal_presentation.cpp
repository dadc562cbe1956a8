/*
 * Turns a version key into a published personal presentation version on the graph server, and
 * checks beforehand that the server speaks the expected contract. The key selects a definition and
 * also forms the input identity of an interaction node, so a later run comes back to the same
 * node. If that node already has an output, it is only published again; otherwise a token is bound
 * to it, the graph is authored from nodes up to the root layer, submitted, verified and published,
 * and the token is revoked. Ids returned by each write feed the next, so the order of the writes
 * is fixed. Detection records its result on the client.
 */
#include "app_server/runtime/graph/personal_presentation.h"

#include <boost/asio/awaitable.hpp>
#include <array>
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
#include "app_server/runtime/graph/request_bodies.h"
#include "app_server/runtime/runtime_client.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/context.h"
#include "support/async/co_try.h"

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
  // Asked before `at`, which throws when the path does not exist.
  if (!answer.contains(at)) return std::nullopt;
  const auto& id = answer.at(at);
  // Unsigned comes first because the library counts unsigned numbers as integers too, and reading
  // a large one as signed would wrap. 9223372036854775807 is returned as it is, while
  // 9223372036854775808 gives none.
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
  // A null pointer stands for a missing member and matches no version.
  if (value == nullptr || !value->is_number_integer()) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == expected;
  return value->get<std::int64_t>() == static_cast<std::int64_t>(expected);
}

struct CreatedInteraction {
  GraphNodeResponse node;
};

// The graph writes that author a version, under its bound token; members
// in name order, as these bodies have always been sent.
struct EdgeAuthoring {
  std::string client_key;
  // Node ids given out by the graph server, not the indexes the definition uses for its edges.
  std::array<std::int64_t, 2> endpoints{};
};

struct Placement {
  std::int64_t node_id = 0;
  double x = 0;
  double y = 0;
};

// Only the placements are filled in by `author_version`; shape and version are sent with these
// defaults.
struct LayoutAuthoring {
  std::string edge_shape = "default";
  std::vector<Placement> placements;
  int version = 1;
};

// Names edges and nodes by the ids of earlier writes, so a layer can be written only after both.
struct LayerAuthoring {
  std::string client_key;
  std::vector<std::int64_t> edges;
  LayoutAuthoring layout;
  std::vector<std::int64_t> nodes;
};

// Links the interaction node to the root layer, and so needs the layer's id first.
struct ActionAuthoring {
  std::string client_key;
  std::string kind;
  std::string label;
  std::string relation;
  std::int64_t source_node_id = 0;
  std::int64_t target_layer_id = 0;
  std::string variant;
};

struct SubmitRequest {
  std::int64_t node_id = 0;
};

// POST "api/control/interactions" for a profile version: no project, no
// invocation, no capability.
struct ProfileInteractionCreation {
  std::vector<nlohmann::json> contexts;
  std::string input_digest;
  std::string input_identity;
  bool mint_capability = false;
  bool personal_presentation_profile = true;
  std::optional<std::int64_t> project_id;
  std::string text;
  std::int64_t thread_id = 0;
};

}  // namespace
}  // namespace personal_presentation
}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

// These specializations have to stand before the first code that reads or writes the records,
// which is why the runtime namespace is closed here and opened again below.
template <>
struct Shape<app_server::runtime::personal_presentation::CreatedInteraction> {
  using T = app_server::runtime::personal_presentation::CreatedInteraction;
  static constexpr std::string_view name = "CreateInteractionResponse";
  static constexpr auto members = json::members(json::required("node", &T::node));
};

// A preference node as the graph's node write takes it.
template <>
struct Shape<app_server::runtime::PersonalPresentationNode> {
  using T = app_server::runtime::PersonalPresentationNode;
  static constexpr std::string_view name = "PersonalPresentationNode";
  static constexpr auto members = json::members(json::required("clientKey", &T::client_key),
                                                json::required("detail", &T::detail), json::required("icon", &T::icon),
                                                json::required("kind", &T::kind), json::required("title", &T::title));
};

template <>
struct Shape<app_server::runtime::personal_presentation::EdgeAuthoring> {
  using T = app_server::runtime::personal_presentation::EdgeAuthoring;
  static constexpr std::string_view name = "EdgeAuthoring";
  static constexpr auto members =
      json::members(json::required("clientKey", &T::client_key), json::required("endpoints", &T::endpoints));
};

template <>
struct Shape<app_server::runtime::personal_presentation::Placement> {
  using T = app_server::runtime::personal_presentation::Placement;
  static constexpr std::string_view name = "Placement";
  static constexpr auto members =
      json::members(json::required("nodeId", &T::node_id), json::required("x", &T::x), json::required("y", &T::y));
};

template <>
struct Shape<app_server::runtime::personal_presentation::LayoutAuthoring> {
  using T = app_server::runtime::personal_presentation::LayoutAuthoring;
  static constexpr std::string_view name = "LayoutAuthoring";
  static constexpr auto members =
      json::members(json::required("edgeShape", &T::edge_shape), json::required("placements", &T::placements),
                    json::required("version", &T::version));
};

template <>
struct Shape<app_server::runtime::personal_presentation::LayerAuthoring> {
  using T = app_server::runtime::personal_presentation::LayerAuthoring;
  static constexpr std::string_view name = "LayerAuthoring";
  static constexpr auto members =
      json::members(json::required("clientKey", &T::client_key), json::required("edges", &T::edges),
                    json::required("layout", &T::layout), json::required("nodes", &T::nodes));
};

template <>
struct Shape<app_server::runtime::personal_presentation::ActionAuthoring> {
  using T = app_server::runtime::personal_presentation::ActionAuthoring;
  static constexpr std::string_view name = "ActionAuthoring";
  static constexpr auto members = json::members(
      json::required("clientKey", &T::client_key), json::required("kind", &T::kind), json::required("label", &T::label),
      json::required("relation", &T::relation), json::required("sourceNodeId", &T::source_node_id),
      json::required("targetLayerId", &T::target_layer_id), json::required("variant", &T::variant));
};

template <>
struct Shape<app_server::runtime::personal_presentation::SubmitRequest> {
  using T = app_server::runtime::personal_presentation::SubmitRequest;
  static constexpr std::string_view name = "SubmitRequest";
  static constexpr auto members = json::members(json::required("nodeId", &T::node_id));
};

// The project id is the only member declared optional; a profile interaction belongs to no project
// and leaves it unset.
template <>
struct Shape<app_server::runtime::personal_presentation::ProfileInteractionCreation> {
  using T = app_server::runtime::personal_presentation::ProfileInteractionCreation;
  static constexpr std::string_view name = "ProfileInteractionCreation";
  static constexpr auto members = json::members(
      json::required("contexts", &T::contexts), json::required("inputDigest", &T::input_digest),
      json::required("inputIdentity", &T::input_identity), json::required("mintCapability", &T::mint_capability),
      json::required("personalPresentationProfile", &T::personal_presentation_profile),
      json::optional("projectId", &T::project_id), json::required("text", &T::text),
      json::required("threadId", &T::thread_id));
};

}  // namespace vostrek::json

namespace vostrek::app_server::runtime {

namespace personal_presentation {
namespace {

// Identity, digest and text depend only on the key and the definition, so repeating the call sends
// the same body and the retry can rely on that. The digest covers the title with no contexts. A
// changed title under an unchanged key would thus send a different digest with the same identity.
RuntimeTask<graph::NodeId> create_profile_interaction(const RuntimeClient& client, std::string_view key,
                                                      const PersonalPresentationDefinition& definition) {
  std::string identity(personal_presentation_input_identity_prefix);
  identity += key;
  const ProfileInteractionCreation body{.contexts = {},
                                        .input_digest = graph::interaction_input_digest(definition.title, {}),
                                        .input_identity = std::move(identity),
                                        .mint_capability = false,
                                        .personal_presentation_profile = true,
                                        .project_id = std::nullopt,
                                        .text = definition.title,
                                        .thread_id = personal_presentation_profile_thread_id};
  VOSTREK_CO_TRY(answer, client.request({.method = "POST",
                                         .path = "api/control/interactions",
                                         .retry = RuntimeRetry::idempotent,
                                         .deadline = RuntimeDeadline::per_attempt(),
                                         .phase = std::string(creation_phase)},
                                        body));
  auto created = read_answer<CreatedInteraction>(*answer);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return graph::NodeId::unchecked(created->node.id);
}

// The returned token is the one the graph writes in `author_version` carry. It is bound to this
// one node, and the caller has to revoke it however the authoring ends.
RuntimeTask<std::string> bind_authoring_token(const RuntimeClient& client, graph::NodeId node,
                                              std::chrono::milliseconds limit) {
  auto answer_sending =
      client.request({.method = "POST", .path = "api/control/capabilities", .deadline = RuntimeDeadline::limit(limit)},
                     materialization_capability_request(node));
  VOSTREK_CO_TRY(answer, std::move(answer_sending));
  auto bound = read_answer<RemintCapabilityResponse>(*answer);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return std::move(bound->graph_token);
}

// A graph write under the bound token, with the control reads' limit.
RuntimeEndpoint authoring(std::string path, const std::string& token,
                          std::uint64_t answer_limit = runtime_answer_limit) {
  return {.method = "POST", .path = std::move(path), .answer_limit = answer_limit, .capability = token};
}

// One write that yields one id. With the pointer "/node/id", the answer {"node": {"id": 12}} gives
// 12. A missing or unusable id becomes a Protocol error with the text in `omitted`, so each caller
// can name the id it lacks.
RuntimeTask<std::int64_t> author(const RuntimeClient& client, const std::string& token, std::string path,
                                 RuntimeBody body, const char* id_pointer, std::string_view omitted) {
  VOSTREK_CO_TRY(answer, client.request(authoring(std::move(path), token), std::move(body)));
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
  // Filled in the order of `definition.nodes`, so an index into the definition is also an index
  // into this list. Edges and positions below depend on that.
  std::vector<std::int64_t> node_ids;
  for (const auto& preference : definition.nodes) {
    VOSTREK_CO_TRY(id, author(client, token, "api/graph/nodes", preference, "/node/id",
                              "graph server omitted a personal presentation node ID"));
    node_ids.push_back(*id);
  }

  std::vector<std::int64_t> edge_ids;
  for (std::size_t i = 0; i < definition.edges.size(); ++i) {
    const auto [from, to] = definition.edges[i];
    // Tested before indexing, which does no check of its own. With node ids 41, 42 and 45, the
    // edge 0 to 2 becomes 41 to 45, while 0 to 3 is refused. Nodes written by then stay on the
    // server.
    if (from >= node_ids.size() || to >= node_ids.size()) {
      co_return std::unexpected(RuntimeError::configuration("personal presentation edge names a missing node"));
    }
    // The index keeps the client keys distinct within a version and the same from run to run.
    const EdgeAuthoring edge{.client_key = "preference-edge-" + std::to_string(i),
                             .endpoints = {node_ids[from], node_ids[to]}};
    VOSTREK_CO_TRY(id, author(client, token, "api/graph/edges", edge, "/edge/id",
                              "graph server omitted a personal presentation edge ID"));
    edge_ids.push_back(*id);
  }

  LayerAuthoring layer{.client_key = "personal-presentation-root", .edges = edge_ids, .layout = {}, .nodes = node_ids};
  // Stops at the shorter list: a node without a position gets no placement, and surplus positions
  // are ignored.
  for (std::size_t i = 0; i < node_ids.size() && i < definition.positions.size(); ++i) {
    layer.layout.placements.push_back({node_ids[i], definition.positions[i].x, definition.positions[i].y});
  }
  VOSTREK_CO_TRY(root, author(client, token, "api/graph/layers", layer, "/layer/id",
                              "graph server omitted the personal presentation root layer ID"));

  const ActionAuthoring action{.client_key = "personal-presentation-response",
                               .kind = "navigate",
                               .label = "Personal presentation",
                               .relation = "expand",
                               .source_node_id = node.value(),
                               .target_layer_id = *root,
                               .variant = "pill"};
  // Nothing in this answer is needed later; only a failure matters.
  VOSTREK_CO_TRY(acted, client.request(authoring("api/graph/actions", token), action));

  // Comes after all graph writes, since it submits the finished node. The answer is read under the
  // graph answer limit and becomes the version's output.
  auto output_sending =
      client.request(authoring("api/graph/submit", token, runtime_graph_answer_limit), SubmitRequest{node.value()});
  VOSTREK_CO_TRY(output, std::move(output_sending));

  auto closure = co_await accepted_graph_closure(client, node);
  if (!closure) co_return std::unexpected(std::move(closure.error()));
  // The accepted graph is read back and compared with the layer just written, before publication,
  // so a version with another root is not published.
  if (closure->root_layer_id.value() != *root) {
    co_return std::unexpected(
        RuntimeError::protocol("personal presentation submission returned a mismatched root layer"));
  }

  // A failure here leaves a submitted node behind. The next run finds its output and goes straight
  // to publishing.
  auto published = co_await publish_personal_presentation_version(client, node, publication_attempt);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return MaterializedPersonalPresentationVersion{compact_json(*output), node, closure->root_layer_id};
}

}  // namespace
}  // namespace personal_presentation

RuntimeTask<void> detect_personal_presentation_support(RuntimeClient& client, PersonalPresentationTimeouts timeouts) {
  VOSTREK_CO_TRY(contract, client.request({.path = "api/control/personal-presentation",
                                           .deadline = RuntimeDeadline::limit(timeouts.detection)}));

  // Stays null when the answer is no object or lacks the member, and then both version tests below
  // fail.
  const nlohmann::json* version = nullptr;
  if (contract->is_object()) {
    auto found = contract->find("schemaVersion");
    if (found != contract->end()) version = &*found;
  }
  if (personal_presentation::is_integer(version, 1)) {
    client.personal_presentation_supported = true;
    co_return RuntimeResult<void>{};
  }
  // Schema version 0 is tolerated only with a test catalog, and the support flag then stays as it
  // was, so success alone does not mean support. The catalog has to be set on the client before
  // detection for this case to apply.
  if (personal_presentation::is_integer(version, 0) && client.catalog && is_test_catalog(*client.catalog))
    co_return RuntimeResult<void>{};
  co_return std::unexpected(RuntimeError::protocol(std::string(personal_presentation::contract_mismatch)));
}

RuntimeTask<MaterializedPersonalPresentationVersion> ensure_personal_presentation_version(
    const RuntimeClient& client, std::string version_key, PersonalPresentationTimeouts timeouts) {
  // An unknown key ends here, before anything is sent.
  auto definition = personal_presentation_definition(version_key);
  if (!definition) co_return std::unexpected(std::move(definition.error()));

  auto node = co_await personal_presentation::create_profile_interaction(client, version_key, *definition);
  if (!node) co_return std::unexpected(std::move(node.error()));

  // An output shows that an earlier run got as far as submitting. It is read now, but acted on
  // only after the old tokens are cleared, so both paths below start without them.
  auto output = co_await completion_output(client, *node);
  if (!output) co_return std::unexpected(std::move(output.error()));

  // A start cut off while authoring may have left its token bound to the
  // node; no token of it outlives this start.
  auto cleared = co_await invalidate_node_capabilities(client, *node);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));

  // Publication is repeated because the earlier run may have stopped between submitting and
  // publishing. No token is needed: the output is reused and the root layer comes from the
  // accepted closure.
  if (*output) {
    auto closure = co_await accepted_graph_closure(client, *node);
    if (!closure) co_return std::unexpected(std::move(closure.error()));
    auto published = co_await publish_personal_presentation_version(client, *node, timeouts.publication_attempt);
    if (!published) co_return std::unexpected(std::move(published.error()));
    co_return MaterializedPersonalPresentationVersion{compact_json(**output), *node, closure->root_layer_id};
  }

  // Bound after the clearing above, which would otherwise invalidate this token as well.
  auto token = co_await personal_presentation::bind_authoring_token(client, *node, timeouts.capability_binding);
  if (!token) co_return std::unexpected(std::move(token.error()));

  // The token is passed as a copy, since the original is still needed for the revocation. The
  // result is kept rather than returned at once, so the token is revoked after a failed authoring
  // too.
  auto authored =
      co_await personal_presentation::author_version(client, *definition, *node, *token, timeouts.publication_attempt);
  auto revoked = co_await revoke_capability(client, std::move(*token));
  // Four outcomes: with the token revoked, the authoring result is returned, be it version or
  // error; if both steps fail, a cleanup error carries both; if only the revocation fails, its
  // error is returned although the version is already published. A later run then finds the output
  // and takes the short path.
  if (authored && revoked) co_return authored;
  if (!authored && revoked) co_return authored;
  if (!authored)
    co_return std::unexpected(RuntimeError::cleanup(std::move(authored.error()), std::move(revoked.error())));
  co_return std::unexpected(std::move(revoked.error()));
}

RuntimeTask<void> publish_personal_presentation_version(const RuntimeClient& client,
                                                        graph::NodeId version_interaction_node,
                                                        std::chrono::milliseconds attempt_timeout) {
  // The body names only the node, so a retry repeats the same statement, and so does a later run
  // that publishes the version again. The answer's content is not used.
  VOSTREK_CO_TRY(published, client.request({.method = "POST",
                                            .path = "api/control/personal-presentation/versions",
                                            .retry = RuntimeRetry::idempotent,
                                            .deadline = RuntimeDeadline::within(attempt_timeout),
                                            .phase = std::string(personal_presentation::publication_phase)},
                                           PresentationVersionRequest{version_interaction_node}));
  co_return RuntimeResult<void>{};
}

}  // namespace vostrek::app_server::runtime

/*
 * Talks to the registered visual-assets service over one POST route, for agents' operations and
 * for lifecycle calls. An agent's operation is admitted under the interaction's asset gate:
 * authority, kind and scope are checked, it is wrapped in an envelope with the current
 * generations, and authority and service are checked again before the answer is released.
 * Lifecycle calls use their own envelope and hand back the asset generation the service reports.
 * The registered bridge is copied out under its slot's mutex, so no lock on the slot is held
 * during an exchange.
 */
#include "graph_server/visual_assets/exchange.h"

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/reads/interaction.h"
#include "graph/scope.h"
#include "graph_server/api/caller.h"
#include "graph_server/state/server_state.h"
#include "graph_server/state/asset_gates.h"
#include "graph_server/state/bridge_slot.h"
#include "support/http/client.h"

namespace vostrek::graph_server {

namespace {

// Appended directly to the bridge's url, so the slash between them comes from here.
constexpr std::string_view operations_path = "/visual-assets/operations";

// The flag matters only for the "library" scope; thread and project scopes are decided by the
// interaction's own ids, whatever the kind.
struct AgentKind {
  std::string_view name;
  bool library_allowed;
};

// The kinds an agent may send; the ones that only read may also address
// the shared library.
constexpr std::array<AgentKind, 15> agent_kinds{{
    {"find", true},
    {"inspect", true},
    {"resolve", true},
    {"download", true},
    {"list-tags", true},
    {"list-assets", true},
    {"inspect-icon", true},
    {"list-registries", true},
    {"icon-candidates", true},
    {"add", false},
    {"archive", false},
    {"move-tag", false},
    {"organize", false},
    {"associate", false},
    {"create-tag", false},
}};

// Matches the exact name. The pointer leads into the constant table, so it stays valid after the
// operation it was read from has been moved away. Null means an unknown kind.
const AgentKind* agent_kind(std::string_view name) {
  for (const auto& kind : agent_kinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

// An integer of JSON (not a fraction) that is at least 0.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  // The library reports unsigned values as integers too, so they are taken first; what is left for
  // the next test is signed. For example, 3 gives 3, while -1 and 3.0 give none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer(const nlohmann::json& value) {
  // Unsigned values are kept out of this branch because reading one above INT64_MAX as int64 would
  // wrap to a negative number. They are range-checked below: 9223372036854775807 passes,
  // 9223372036854775808 gives none.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

// Equal size plus each name present leaves no room for another member. This holds only while the
// names passed are distinct.
bool has_exactly(const nlohmann::json& object, std::initializer_list<std::string_view> names) {
  if (object.size() != names.size()) return false;
  for (const auto name : names) {
    if (!object.contains(name)) return false;
  }
  return true;
}

// Whether the token's interaction may address the operation's scope.
bool scope_granted(const nlohmann::json& scope, const AgentKind& kind, const graph::InteractionScope& interaction) {
  // Fails closed: a missing or unknown kind, an extra member, a wrong type or a foreign id all
  // mean the scope is not granted.
  const auto scope_kind = scope.find("kind");
  if (scope_kind == scope.end() || !scope_kind->is_string()) return false;
  const auto& name = scope_kind->get_ref<const std::string&>();
  if (name == "thread") {
    // Exact members are required because the scope is forwarded as received, and a member not
    // looked at here would otherwise travel along to the service.
    if (!has_exactly(scope, {"kind", "threadId"})) return false;
    const auto thread = integer(scope["threadId"]);
    return thread && *thread == interaction.thread.value();
  }
  if (name == "project") {
    // An interaction outside any project can never address a project scope, whatever id is given.
    if (!has_exactly(scope, {"kind", "projectId"}) || !interaction.project) return false;
    const auto project = non_negative_integer(scope["projectId"]);
    return project && *project == static_cast<std::uint64_t>(interaction.project->value());
  }
  // With {"kind":"library"}, "find" passes and "add" is refused.
  if (name == "library") return has_exactly(scope, {"kind"}) && kind.library_allowed;
  return false;
}

// The first refusal of the operation's shape, or its kind.
std::expected<const AgentKind*, ApiError> checked_operation(const nlohmann::json& operation) {
  // On success the pointer is not null and "scope" is known to be an object, which the caller
  // relies on. Whether that scope is granted is decided separately by scope_granted.
  if (!operation.is_object()) return std::unexpected(ApiError::invalid("visual-assets operation must be an object"));
  const auto kind = operation.find("kind");
  if (kind == operation.end() || !kind->is_string()) {
    return std::unexpected(ApiError::invalid("visual-assets operation kind is required"));
  }
  const auto* known = agent_kind(kind->get_ref<const std::string&>());
  // The lifecycle kinds built further down, such as "pause" and "resume", are not in the table, so
  // an agent cannot send them by this way.
  if (!known) return std::unexpected(ApiError::invalid("visual-assets operation kind is invalid"));
  const auto scope = operation.find("scope");
  if (scope == operation.end() || !scope->is_object()) {
    return std::unexpected(ApiError::invalid("visual-assets operation scope is required"));
  }
  return known;
}

// A pause with "expectedGeneration" 4 gives 4, a resume with "assetGeneration" 4 gives 4, and an
// activate, which carries neither, gives 1.
std::uint64_t generation_without_service(const nlohmann::json& operation) {
  if (!operation.is_object()) return 1;
  for (const auto* name : {"expectedGeneration", "assetGeneration"}) {
    const auto member = operation.find(name);
    if (member == operation.end()) continue;
    // The first member found decides: if it is not a non-negative integer the answer is 1, without
    // a look at the other name.
    return non_negative_integer(*member).value_or(1);
  }
  return 1;
}

ApiError visual_assets_bridge_restarted() {
  return ApiError::conflict("visual_assets_bridge_restarted", "Visual-assets authority changed during the operation.");
}

}  // namespace

// A copy, so callers can await with it. A later call may return another bridge, which is how a
// replaced service is noticed.
std::optional<VisualAssetsBridge> registered_visual_assets_bridge(const ServerState& state) {
  auto& slot = *state.visual_assets.bridge_slot;
  std::lock_guard lock(slot.mutex);
  return slot.bridge;
}

// An error here means that no JSON answer came back. An answer with an unsuccessful status is
// still a reply, and the caller must test success() itself.
boost::asio::awaitable<std::expected<VisualAssetsReply, VisualAssetsExchangeError>> exchange_visual_assets(
    const ServerState& state, const VisualAssetsBridge& bridge, const nlohmann::json& envelope) {
  using Error = VisualAssetsExchangeError;
  auto request = http::ClientRequest::to("POST", bridge.url + std::string(operations_path));
  if (!request) co_return std::unexpected(Error{Error::Kind::transport, request.error().message});
  request->headers = {{"Authorization", "Bearer " + bridge.token}, {"Content-Type", "application/json"}};
  // Compact output. The replace handler swaps invalid UTF-8 for the replacement character, where
  // the default handler would throw in the middle of the operation.
  request->body = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request->timeout = ServerState::VisualAssets::timeout;

  auto answer = co_await state.visual_assets.client->send(*std::move(request));
  if (!answer) co_return std::unexpected(Error{Error::Kind::transport, answer.error().message});
  // Parsed before the raw text is moved into the reply. Both are kept: the text can be relayed
  // unchanged, and the parsed form is searched for the result.
  auto body = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) co_return std::unexpected(Error{Error::Kind::not_json, "the answer is not JSON"});
  co_return VisualAssetsReply{.status = answer->status,
                              .text = std::move(answer->body),
                              .body = std::make_shared<nlohmann::json>(std::move(body))};
}

// For thread 5 in project 2 this gives kind "project" with both ids; without a project, kind
// "thread" and the thread id alone.
nlohmann::json interaction_scope(const graph::InteractionScope& scope) {
  if (scope.project) {
    return {{"kind", "project"}, {"projectId", scope.project->value()}, {"threadId", scope.thread.value()}};
  }
  return {{"kind", "thread"}, {"threadId", scope.thread.value()}};
}

// Carries two separate generations: "assetGeneration" belongs to the interaction's gate,
// "generation" to the registered service.
nlohmann::json completion_envelope(const VisualAssetsBridge& bridge, std::uint64_t asset_generation,
                                   graph::NodeId interaction, nlohmann::json scope, nlohmann::json operation) {
  return {
      {"assetGeneration", asset_generation},
      {"authority", {{"kind", "completion"}, {"interactionNodeId", interaction.value()}, {"scope", std::move(scope)}}},
      {"generation", bridge.generation},
      {"operation", std::move(operation)},
      {"version", 1},
  };
}

// Has no scope and no asset generation of its own; an operation that depends on the asset
// generation carries it inside itself.
nlohmann::json lifecycle_envelope(const VisualAssetsBridge& bridge, graph::NodeId interaction,
                                  nlohmann::json operation) {
  return {
      {"authority", {{"kind", "lifecycle"}, {"interactionNodeId", interaction.value()}}},
      {"generation", bridge.generation},
      {"operation", std::move(operation)},
      {"version", 1},
  };
}

nlohmann::json activate_operation(std::uint64_t completion_epoch) {
  return {{"completionEpoch", completion_epoch}, {"kind", "activate"}};
}

// The generation goes under "expectedGeneration" here, while resume and finalize-revoke use
// "assetGeneration"; generation_without_service has to know both names.
nlohmann::json pause_operation(std::uint64_t expected_generation, const std::string& barrier_id,
                               bool revocation_takeover) {
  nlohmann::json operation{{"barrierId", barrier_id}, {"expectedGeneration", expected_generation}, {"kind", "pause"}};
  // Present only when true; an ordinary pause leaves the member out instead of sending false.
  if (revocation_takeover) operation["revocationTakeover"] = true;
  return operation;
}

nlohmann::json resume_operation(std::uint64_t asset_generation, const std::string& barrier_id) {
  return {{"assetGeneration", asset_generation}, {"barrierId", barrier_id}, {"kind", "resume"}};
}

// Same members as a resume; the kind alone tells the two apart.
nlohmann::json finalize_revoke_operation(std::uint64_t asset_generation, const std::string& barrier_id) {
  return {{"assetGeneration", asset_generation}, {"barrierId", barrier_id}, {"kind", "finalize-revoke"}};
}

// Takes no gate itself. A failed exchange, an unsuccessful status and an answer without a usable
// generation all come back as the same "unavailable" error, so the caller never receives a guessed
// generation from a registered service.
boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> visual_assets_lifecycle(
    const ServerState& state, graph::NodeId interaction, const nlohmann::json& operation) {
  const auto bridge = registered_visual_assets_bridge(state);
  // Never activated anywhere: the gate keeps what the operation carries.
  if (!bridge) co_return generation_without_service(operation);

  const auto envelope = lifecycle_envelope(*bridge, interaction, operation);
  auto reply = co_await exchange_visual_assets(state, *bridge, envelope);
  if (!reply || !reply->success()) co_return std::unexpected(ApiError::visual_assets_unavailable());
  const auto& body = *reply->body;
  const auto pointer = nlohmann::json::json_pointer("/result/assetGeneration");
  // Tested first because at() throws when the path does not exist.
  if (!body.contains(pointer)) co_return std::unexpected(ApiError::visual_assets_unavailable());
  const auto generation = non_negative_integer(body.at(pointer));
  if (!generation) co_return std::unexpected(ApiError::visual_assets_unavailable());
  co_return *generation;
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> visual_assets_operation(
    const ServerState& state, const RuntimeAuthority& authority, nlohmann::json operation) {
  // Held until the answer is built: one interaction's operations, lifecycle
  // calls and asset-touching writes never overlap.
  auto gate = completion_asset_gate(state, authority.interaction);
  // Declared after the gate, so it is released before this reference to the gate goes. The gate's
  // generation is read further down while the lock is held.
  auto held = co_await gate->mutex.lock();

  // The writer also supplies the interaction's real thread and project, against which the
  // requested scope is judged.
  auto writer = co_await session_writer(state, authority);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  if (auto active = co_await graph::reads::require_active_authority(*writer); !active) {
    co_return std::unexpected(ApiError::from(active.error()));
  }

  auto kind = checked_operation(operation);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  // Indexing is fine only after checked_operation: on a mutable object a missing "scope" would be
  // inserted as null.
  if (!scope_granted(operation["scope"], **kind, writer->scope())) {
    co_return std::unexpected(ApiError::capability_not_granted());
  }

  const auto bridge = registered_visual_assets_bridge(state);
  if (!bridge) co_return std::unexpected(ApiError::visual_assets_unavailable());
  // The authority's scope is built from the interaction, not from the scope the agent asked for,
  // which stays inside the operation.
  const auto envelope = completion_envelope(*bridge, gate->generation, authority.interaction,
                                            interaction_scope(writer->scope()), std::move(operation));
  auto reply = co_await exchange_visual_assets(state, *bridge, envelope);
  if (!reply) co_return std::unexpected(ApiError::visual_assets_unavailable());

  // The authority may have ended, or the service been replaced, while the
  // service worked: its answer is then not the caller's to have.
  if (auto active = co_await graph::reads::require_active_authority(*writer); !active) {
    co_return std::unexpected(ApiError::from(active.error()));
  }
  const auto now = registered_visual_assets_bridge(state);
  // Compares the generation, so a service that was registered again under a new one counts as
  // changed even at the same url.
  if (!now || now->generation != bridge->generation) co_return std::unexpected(visual_assets_bridge_restarted());

  // Comes after both checks, so even the service's own error text is relayed only to a caller
  // whose authority still holds.
  if (!reply->success()) {
    co_return std::unexpected(ApiError::relayed(static_cast<std::uint16_t>(reply->status), std::move(reply->text)));
  }
  auto& body = *reply->body;
  const auto result = body.find("result");
  // A successful answer that is not an object also ends here, since find gives end() for it.
  if (result == body.end()) co_return std::unexpected(ApiError::visual_assets_unavailable());
  co_return std::move(*result);
}

}  // namespace vostrek::graph_server

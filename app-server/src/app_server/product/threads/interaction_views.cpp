/*
 * Answers the reads of one interaction's graph: a presented layer, its input children, a detail
 * asset and the destination of an action. Each read first loads the interaction from the product
 * store and refuses it when it belongs to another thread, then uses the graph node the interaction
 * is bound to for its questions to the graph server. The asset and action reads compare the ids
 * that come back with what was asked before they go on. Those two also return a wider refusal
 * type, so product and runtime errors pass through helpers that wrap them.
 */
#include "app_server/product/threads/interaction_views.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/composer/interaction_graph.h"
#include "app_server/product/composer/layer_input_availability.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/invocation_inventory.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/interactions.h"
#include "graph/model/layer.h"
#include "support/async/co_try.h"
#include "support/json/value.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::product {

namespace {

// The interaction of the path, checked against its thread.
boost::asio::awaitable<ProductResult<Interaction>> views_interaction_of(const ProductService& service,
                                                                        ThreadId thread_id,
                                                                        InteractionId interaction_id) {
  VOSTREK_CO_TRY(interaction, get_interaction(service, interaction_id));
  // The id alone finds the record, so without this check an interaction of thread 5 could be read
  // through a path of thread 6.
  if (interaction->thread_id != thread_id) {
    co_return std::unexpected(ProductError::invalid_input(foreign_interaction_message));
  }
  co_return std::move(*interaction);
}

// Gives none when the place is missing, holds another type or does not fit a signed 64-bit value.
// Callers compare the result straight with an id: an empty optional equals no number, so a missing
// id counts as a mismatch.
std::optional<std::int64_t> views_integer_at(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!value.contains(at)) return std::nullopt;
  const auto& found = value.at(at);
  if (!found.is_number_integer()) return std::nullopt;
  // The library keeps unsigned numbers apart, and 9223372036854775808, one above the signed
  // maximum, would turn negative in the conversion below.
  if (found.is_number_unsigned() && found.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return found.get<std::int64_t>();
}

// The string type is tested before the read because get would throw on a number or null.
bool views_text_at(const nlohmann::json& value, const char* pointer, std::string_view expected) {
  const nlohmann::json::json_pointer at(pointer);
  return value.contains(at) && value.at(at).is_string() && value.at(at).get<std::string>() == expected;
}

// An icon's canonical text is an image reference of this asset.
bool views_image_icon(const std::optional<std::string>& icon, std::string_view asset_id) {
  if (!icon) return false;
  // Parsed without exceptions: text that is not JSON becomes a discarded value, which is no
  // object, so a broken icon simply does not match.
  const auto value = nlohmann::json::parse(*icon, nullptr, false);
  return value.is_object() && views_text_at(value, "/kind", "image") && views_text_at(value, "/assetId", asset_id);
}

// Picks the alternative by index, so ProductError has to stay first in ViewRefusal.
ViewRefusal views_product(ProductError error) { return ViewRefusal(std::in_place_index<0>, std::move(error)); }

// Maps a runtime error to a product error and wraps it as a refusal. The caller names T, since
// nothing in the arguments tells the result type.
template <class T, class E>
ViewResult<T> views_runtime_failure(E&& error) {
  return std::unexpected(views_product(ProductError::from(std::forward<E>(error))));
}

// The snapshots of the inventory that show `node` as the child of an
// accepted expansion from `source` whose root action carries the asset.
std::size_t views_matching_expansions(const graph::ConversationGraphSnapshot& inventory,
                                      const graph::ResolvedLayer& presented, std::int64_t source, std::int64_t node,
                                      std::int64_t layer, std::string_view asset_id) {
  // Counts instead of stopping at the first match, because the caller accepts the asset when
  // exactly one expansion shows it; two would leave the owner ambiguous. Each test below is a
  // reason to pass over a snapshot.
  std::size_t count = 0;
  for (const auto& snapshot : inventory.invocations) {
    const auto& invocation = snapshot.invocation;
    if (invocation.source_completion_id.value() != source) continue;
    // The child node, the completion of its state and the asked node must be one id.
    if (invocation.child_interaction_node_id.value() != node || invocation.state.completion_id.value() != node) {
      continue;
    }
    if (!invocation.state.current_layer_id || !snapshot.current) continue;
    const auto current_layer = invocation.state.current_layer_id->value();
    // Three layer ids must agree: the child's current layer, the root layer of its published
    // output and the layer asked for. With layer 30 asked, a child whose current layer is 31 is
    // passed over.
    if (snapshot.current->node_id.value() != node || snapshot.current->root_layer_id.value() != current_layer ||
        current_layer != layer) {
      continue;
    }
    // The presented layer is the same for each snapshot, so one that is not accepted makes the
    // count 0.
    if (presented.layer.state != graph::RecordState::accepted) continue;
    if (snapshot.source_action.id != invocation.source_action_id ||
        snapshot.source_action.source_node_id != invocation.parent_node_id ||
        snapshot.parent_node.id != invocation.parent_node_id) {
      continue;
    }
    const auto& root = snapshot.current->root_action;
    // The published root action must be an accepted navigate expansion from the child node to the
    // asked layer. Its icon must be the asked image, which is what ties the asset to this child.
    if (!root || root->state != graph::RecordState::accepted || root->kind != graph::ActionKind::navigate ||
        root->relation != graph::NavigateRelation::expand || root->source_node_id.value() != node ||
        !root->target_layer_id || root->target_layer_id->value() != layer || !views_image_icon(root->icon, asset_id)) {
      continue;
    }
    ++count;
  }
  return count;
}

}  // namespace

// The graph node is tested before the runtime, so an interaction without a graph gets the same
// refusal whether or not a runtime is set.
boost::asio::awaitable<ProductResult<std::string>> interaction_layer(const ProductService& service,
                                                                     const runtime::RuntimeClient* runtime,
                                                                     ThreadId thread_id, InteractionId interaction_id,
                                                                     std::int64_t layer_id) {
  VOSTREK_CO_TRY(interaction, views_interaction_of(service, thread_id, interaction_id));
  if (!interaction->graph_node_id) co_return std::unexpected(ProductError::invalid_input(no_accepted_graph_message));
  if (runtime == nullptr) co_return std::unexpected(ProductError::invalid_input(runtime_unavailable_message));
  const std::int64_t node = *interaction->graph_node_id;
  VOSTREK_CO_TRY(layer,
                 runtime::get_layer(*runtime, graph::NodeId::unchecked(node), graph::LayerId::unchecked(layer_id)),
                 ProductError::from);
  // Changes the layer in place under a fresh projection deadline, and the text returned below is
  // written from the changed layer. A failure here fails the whole read.
  VOSTREK_CO_TRY(told,
                 project_layer_input_availability(service, runtime, thread_id, node, *layer, projection_deadline()));
  co_return runtime::compact_json(*layer);
}

// With a runtime and a graph node the graph server's text is passed on, and a failure of that
// request is the answer: it does not fall back to the product's evidence.
boost::asio::awaitable<ProductResult<std::string>> interaction_input_children(const ProductService& service,
                                                                              const runtime::RuntimeClient* runtime,
                                                                              ThreadId thread_id,
                                                                              InteractionId interaction_id) {
  VOSTREK_CO_TRY(interaction, views_interaction_of(service, thread_id, interaction_id));
  if (runtime != nullptr && interaction->graph_node_id) {
    VOSTREK_CO_TRY(answer,
                   runtime->request({.path = "api/control/interactions/" + std::to_string(*interaction->graph_node_id) +
                                             "/input-children"}),
                   ProductError::from);
    co_return runtime::compact_json(*answer);
  }
  VOSTREK_CO_TRY(evidence, submitted_input_evidence(service, interaction_id));
  // Starts as an array and not as null, so an interaction without evidence gives {"children":[]}.
  nlohmann::json children = nlohmann::json::array();
  for (const auto& row : *evidence) {
    const auto& input = row.submitted_input;
    children.push_back({{"action", json::to_value(input.action)},
                        {"actionId", input.action_id.value()},
                        {"attemptState", row.state},
                        {"presentingInteractionNodeId", input.presenting_interaction_node_id.value()},
                        {"presentingLayerId", input.presenting_layer_id.value()},
                        {"sourceNodeId", row.source_node_id},
                        {"value", json::to_value(input.value)}});
  }
  co_return nlohmann::json{{"children", std::move(children)}}.dump();
}

// Looks for the owner of the asset in three cases: the source node through the icon of its own
// root action or its place in the layer, another node of the layer through its accepted state, and
// a node outside the layer through an expansion the source started. The asset is fetched after one
// of them holds.
boost::asio::awaitable<ViewResult<std::string>> interaction_detail_asset(
    const ProductService& service, const runtime::RuntimeClient* runtime, ThreadId thread_id,
    InteractionId interaction_id, std::int64_t node, std::string asset_id, std::int64_t layer) {
  VOSTREK_CO_TRY(interaction, views_interaction_of(service, thread_id, interaction_id), views_product);
  if (!interaction->graph_node_id) {
    co_return std::unexpected(views_product(ProductError::invalid_input(no_accepted_graph_message)));
  }
  if (runtime == nullptr)
    co_return std::unexpected(views_product(ProductError::invalid_input(runtime_unavailable_message)));
  const std::int64_t source = *interaction->graph_node_id;
  auto getting = runtime::get_layer(*runtime, graph::NodeId::unchecked(source), graph::LayerId::unchecked(layer));
  auto answer = co_await std::move(getting);
  if (!answer) co_return views_runtime_failure<std::string>(std::move(answer.error()));
  auto presented = runtime::read_answer<graph::ResolvedLayer>(*answer);
  // A reply that cannot be read as a layer is an internal failure, since nothing in the request
  // caused it.
  if (!presented) co_return std::unexpected(ViewInternal{"Pellinorvaste returned an invalid layer"});
  // Comes after the layer read, so a failed layer read is reported ahead of a node id of 0 or
  // below.
  if (node <= 0) co_return std::unexpected(views_product(ProductError::invalid_input("invalid graph node id")));

  // Each ownership case demands this match, so a reply with layer 31 to a question about layer 30
  // ends in the refusal below.
  const bool layer_matches = presented->layer.id.value() == layer;
  // Membership is not enough: a node of the layer owns the asset when it is also accepted.
  auto node_check = [&] {
    return layer_matches && std::ranges::any_of(presented->nodes, [node](const graph::GraphNode& member) {
             return member.id.value() == node && member.state == graph::RecordState::accepted;
           });
  };
  // Leaves the state aside, so a member that is not accepted is refused by its own case and the
  // invocation inventory is not asked for it.
  const bool in_layer = std::ranges::any_of(
      presented->nodes, [node](const graph::GraphNode& member) { return member.id.value() == node; });
  bool owned = false;
  if (node == source) {
    auto outputting = runtime::completion_output(*runtime, graph::NodeId::unchecked(source));
    auto output = co_await std::move(outputting);
    if (!output) co_return views_runtime_failure<std::string>(std::move(output.error()));
    // A completion can be without an output; the source node then still has its place in the layer
    // to stand on.
    if (*output) {
      const auto& value = **output;
      owned = views_text_at(value, "/rootAction/icon/kind", "image") &&
              views_text_at(value, "/rootAction/icon/assetId", asset_id) &&
              views_integer_at(value, "/rootAction/sourceNodeId") == node && layer_matches;
    }
    if (!owned) owned = node_check();
  } else if (in_layer) {
    owned = node_check();
  } else {
    auto listing = runtime::local_invocation_inventory(*runtime, {graph::NodeId::unchecked(source)});
    auto inventory = co_await std::move(listing);
    if (!inventory) co_return views_runtime_failure<std::string>(std::move(inventory.error()));
    // Exactly one expansion must match: counts of 0 and 2 both refuse.
    owned = views_matching_expansions(*inventory, *presented, source, node, layer, asset_id) == 1 && layer_matches;
    if (!owned) owned = node_check();
  }
  if (!owned) co_return std::unexpected(ViewForbidden{"accepted icon owner does not belong to this presentation"});

  // The asset id is moved away here, after the last check that reads it.
  auto fetching =
      runtime::read_detail_asset(*runtime, graph::NodeId::unchecked(node), std::move(asset_id), false, std::nullopt);
  auto asset = co_await std::move(fetching);
  if (!asset) co_return views_runtime_failure<std::string>(std::move(asset.error()));
  co_return runtime::compact_json(*asset);
}

// Each step supplies the id for the next: the action names a target layer, the layer its owning
// graph node, and the store finds the interaction bound to that node. For action 7 with target
// layer 30 owned by node 42, the interaction of node 42 must be accepted and the output of node 42
// must have root layer 30.
boost::asio::awaitable<ViewResult<ActionDestination>> interaction_action_destination(
    const ProductService& service, const runtime::RuntimeClient* runtime, ThreadId thread_id,
    InteractionId interaction_id, std::int64_t action_id, QuarantineSettlement settle) {
  auto invalid = [](std::string_view message) {
    return std::unexpected(views_product(ProductError::invalid_input(message)));
  };
  // Kept for graph server replies that contradict each other; a state in which the request cannot
  // be met goes through `invalid`.
  auto internal = [](std::string_view message) { return std::unexpected(ViewInternal{std::string(message)}); };
  VOSTREK_CO_TRY(interaction, views_interaction_of(service, thread_id, interaction_id), views_product);
  if (interaction->completion_status != RunStatus::accepted) {
    co_return invalid("action destinations require an accepted source interaction");
  }
  if (!interaction->graph_node_id) co_return invalid(no_accepted_graph_message);
  if (runtime == nullptr) co_return invalid(runtime_unavailable_message);
  const auto source = graph::NodeId::unchecked(*interaction->graph_node_id);

  auto getting = runtime::get_action(*runtime, source, graph::ActionId::unchecked(action_id));
  auto action = co_await std::move(getting);
  if (!action) co_return views_runtime_failure<ActionDestination>(std::move(action.error()));
  // The later dereference of the target relies on this test.
  if (!action->target_layer_id) co_return invalid("invoke action has not resolved to a destination");
  // An action counts as resolved in two forms: an invoke action, or a navigate expansion that
  // names the interaction it resolved to and carries no interaction text. Both must carry the
  // asked id back and be accepted.
  const bool invoke_form = action->kind == "invoke" && action->id == action_id;
  const bool expansion_form = action->kind == "navigate" && action->relation == "expand" &&
                              action->resolved_invoke_interaction_id && *action->resolved_invoke_interaction_id > 0 &&
                              !action->interaction_text && action->id == action_id;
  if ((!invoke_form && !expansion_form) || action->state != "accepted") {
    co_return invalid("action is not a resolved accepted invoke action for this interaction");
  }
  const std::int64_t target = *action->target_layer_id;

  auto owning = runtime::get_layer_owner(*runtime, source, graph::LayerId::unchecked(target));
  auto owner = co_await std::move(owning);
  if (!owner) co_return views_runtime_failure<ActionDestination>(std::move(owner.error()));
  // An expansion must also lead to the interaction it names: with resolved interaction 42, an
  // owner of 43 is a contradiction. The invoke form is held to the layer id alone.
  if (owner->layer_id != target ||
      (expansion_form && owner->owner_interaction_node_id != *action->resolved_invoke_interaction_id)) {
    co_return internal("Pellinorvaste returned a mismatched action destination layer");
  }
  const std::int64_t owner_node = owner->owner_interaction_node_id;

  // The node is captured by value, so the work moved into the store read holds no reference to
  // this frame.
  auto work = [owner_node](vostrek::sqlite::Session& session) {
    return storage::sqlite::interactions::fetch_interaction_by_graph_node(session, owner_node);
  };
  auto finding = service.store().read<std::optional<Interaction>>(std::move(work));
  auto destination = co_await std::move(finding);
  if (!destination) co_return std::unexpected(views_product(ProductError::from(std::move(destination.error()))));
  // The read succeeded but no interaction is bound to the node, which is a not-found answer and
  // not a store error.
  if (!*destination) {
    co_return std::unexpected(
        views_product(ProductError::not_found("graph interaction " + std::to_string(owner_node))));
  }
  // A quarantined destination may have been accepted on the graph: run
  // control settles it before it is judged.
  if (settle && is_quarantined((*destination)->completion_status, (*destination)->completion_error)) {
    // Passes the loaded record itself. The status test below reads the same object, so a
    // settlement counts through what it changes there.
    VOSTREK_CO_TRY(settled, settle(**destination), views_product);
  }
  if ((*destination)->completion_status != RunStatus::accepted) {
    co_return invalid("invoke action destination is not accepted");
  }

  auto outputting = runtime::completion_output(*runtime, graph::NodeId::unchecked(owner_node));
  auto output = co_await std::move(outputting);
  if (!output) co_return views_runtime_failure<ActionDestination>(std::move(output.error()));
  if (!*output) co_return invalid("invoke action destination has no accepted output");
  // An empty optional never equals a number, so an output without a node id is refused here too.
  if (views_integer_at(**output, "/nodeId") != owner_node) {
    co_return internal("Pellinorvaste returned output for a different destination interaction");
  }
  const auto root = views_integer_at(**output, "/rootLayer/layer/id");
  if (!root) co_return internal("accepted destination output has no root layer");
  // Past this test the root layer and the target in the answer are the same id.
  if (*root != target) co_return internal("invoke action target does not match its destination root layer");
  co_return ActionDestination{.action_id = action_id,
                              .action_kind = action->kind,
                              .target_layer_id = target,
                              .thread_id = (*destination)->thread_id,
                              .interaction_id = (*destination)->id.value,
                              .root_layer_id = *root};
}

}  // namespace vostrek::app_server::product

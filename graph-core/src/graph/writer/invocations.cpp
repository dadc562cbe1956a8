// Child completions of invoke actions: durable invocations, found again by
// their key, and recursive completions, found again by their lease.
#include "graph/writer/invocations.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "graph/completion/initialization.h"
#include "graph/completion/output.h"
#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/durable_invocations.h"
#include "graph/storage/sqlite/input_children.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"
#include "support/text/white_space.h"

namespace vostrek::graph {

namespace {

using Json = nlohmann::json;

// Counted in bytes, not characters: 128 two-byte characters fit, 129 do not.
constexpr std::size_t max_invocation_key_bytes = 256;
constexpr std::size_t max_invoke_inputs = 256;

GraphError key_conflict_at_key() {
  return GraphError::validation("invocation_key_conflict", "invocationKey",
                                "Recover the original action and presenting occurrence of this invocation.");
}

// One refusal for a wrong kind, a wrong state and, for an agent, a wrong owner.
GraphError not_callable() {
  return GraphError::forbidden("This completion may invoke only its own native callable actions.");
}

GraphError no_accepted_source() { return GraphError::forbidden("User Invoke requires an accepted source response."); }

// The frozen action, members in key order (the generic value sorts them).
Json snapshot_of(const GraphAction& action, InvocationActivator activator, std::optional<LayerId> presenting) {
  const auto or_null = [](const auto& value) -> Json {
    if (!value) return nullptr;
    return Json(*value);
  };
  // This object is stored with the invocation and is what `replay` later compares a repeated call
  // with, so renaming a member or changing its type breaks the recovery of rows already written.
  Json out = Json::object();
  out["actionId"] = action.id.value();
  out["activator"] = activator == InvocationActivator::human ? "human" : "agent";
  out["description"] = or_null(action.description);
  out["icon"] = or_null(action.icon);
  // An empty list is left out, as is an unset `reusable` below, while the other optional members
  // are written as null.
  if (!action.input_action_ids.empty()) {
    Json ids = Json::array();
    for (const auto& id : action.input_action_ids) ids.push_back(id.value());
    out["inputActionIds"] = std::move(ids);
  }
  out["instruction"] = or_null(action.interaction_text);
  out["label"] = action.label;
  // Written even when null: `recorded_presenting_layer` reads a null as no layer, but falls back
  // to the source layer when the member is absent.
  out["presentingLayerId"] = presenting ? Json(presenting->value()) : Json(nullptr);
  if (action.reusable) out["reusable"] = *action.reusable;
  out["sourceLayerId"] = action.source_layer_id ? Json(action.source_layer_id->value()) : Json(nullptr);
  out["sourceNodeId"] = action.source_node_id.value();
  out["state"] = std::string(to_string(action.state));
  out["variant"] = std::string(action.variant.text());
  return out;
}

// An absent member, a null, a non-integer and a number below 1 all give nullopt. That never equals
// a real id, so comparisons in `replay` fail instead of matching by accident. `find` on a value
// that is not an object yields end(), so no type check is needed first.
std::optional<std::int64_t> positive_member(const Json& snapshot, std::string_view name) {
  const auto found = snapshot.find(name);
  if (found == snapshot.end() || !found->is_number_integer()) return std::nullopt;
  const auto value = found->get<std::int64_t>();
  if (value <= 0) return std::nullopt;
  return value;
}

// The presenting layer a stored snapshot recorded: its own member when it
// has one (null meaning none), else the action's source layer.
std::optional<std::int64_t> recorded_presenting_layer(const Json& snapshot) {
  if (snapshot.is_object() && snapshot.contains("presentingLayerId")) {
    return positive_member(snapshot, "presentingLayerId");
  }
  return positive_member(snapshot, "sourceLayerId");
}

// The source answer must have been accepted and must present `node` in an
// accepted layer `layer`.
GraphResult<void> require_presented(const GraphWriter& writer, sqlite::Session& tx, std::optional<std::int64_t> layer,
                                    NodeId node, std::string_view refusal) {
  // Reads the closure of the writer's own root interaction. An empty result means there is no
  // accepted response, which is refused as forbidden before the layer is looked at.
  auto closure = completion::read_accepted_closure_on(tx, writer.scope(), writer.scope().root);
  if (!closure) return std::unexpected(std::move(closure.error()));
  if (!*closure) return std::unexpected(no_accepted_source());
  // No layer counts as not presented. Otherwise one and the same layer must have the id, be
  // accepted and list the node; a node found in a different layer of the closure does not help.
  const bool presented = layer && std::ranges::any_of((*closure)->layers, [&](const ResolvedLayer& candidate) {
                           return candidate.layer.id.value() == *layer &&
                                  candidate.layer.state == RecordState::accepted &&
                                  std::ranges::find(candidate.layer.nodes, node) != candidate.layer.nodes.end();
                         });
  if (!presented)
    return std::unexpected(GraphError::validation("invalid_invocation_presentation", "presentingLayerId", refusal));
  return {};
}

// Brings a stored child back to the shape of a submitted input, so that both sides of a replay go
// through the same digest.
SubmittedInputDraft draft_of(const InteractionInputChild& child) {
  return SubmittedInputDraft{.presenting_interaction_node_id = child.occurrence.presenting_interaction_node_id,
                             .presenting_layer_id = child.occurrence.presenting_layer_id,
                             .action_id = child.occurrence.action_id,
                             .action = child.action,
                             .value = child.value};
}

// Children are stored in occurrence order with canonical values; a retry
// of the same call may list its inputs as it first did.
std::string comparable_digest(std::string_view instruction, std::vector<SubmittedInputDraft> inputs) {
  // Takes the inputs by value because it rewrites and reorders them. Inputs submitted as B, A give
  // the same digest as the stored A, B, while a changed value or a missing input gives a different
  // one.
  for (auto& input : inputs) input.value = input.value.canonicalized();
  sort_by_occurrence(inputs);
  return interaction_input_authority_digest(instruction, inputs);
}

// The arguments of one call, held together for the length of the transaction. `prepare_invocation`
// fills it with designated initializers, which must follow the order of these members.
struct InvocationCall {
  std::optional<LayerId> presenting_layer;
  std::string key;
  std::vector<SubmittedInputDraft> inputs;
  ActionId action;
  InvocationActivator activator;
};

// Recovers an earlier call without writing: the stored row must match the action, its parent node,
// the presenting layer if one was given, and the inputs. The limits and single-call rules of
// `first_call` are not applied again, since this call was already admitted.
GraphResult<PreparedInvocation> replay(const GraphWriter& writer, sqlite::Session& tx, const InvocationCall& call,
                                       const GraphAction& action, GraphInvocation stored) {
  const Json& snapshot = stored.action_snapshot;
  const auto recorded = recorded_presenting_layer(snapshot);
  // An omitted presenting layer matches whatever was recorded. With 12 recorded, a call naming 12
  // passes and one naming 13 conflicts; if no layer was recorded, naming one conflicts.
  const bool same_call = stored.source_action_id == call.action && stored.parent_node_id == action.source_node_id &&
                         positive_member(snapshot, "actionId") == call.action.value() &&
                         positive_member(snapshot, "sourceNodeId") == stored.parent_node_id.value() &&
                         (!call.presenting_layer || (recorded && *recorded == call.presenting_layer->value()));
  if (!same_call) return std::unexpected(key_conflict_at_key());
  if (call.activator == InvocationActivator::human) {
    // Checks the recorded layer rather than the one in the call, which may have been omitted.
    if (auto shown = require_presented(writer, tx, recorded, stored.parent_node_id,
                                       "Recover the original accepted presenting occurrence of this invocation.");
        !shown) {
      return std::unexpected(std::move(shown.error()));
    }
  }
  // The text comes from the snapshot, not from `action`, because a draft action can be rewritten
  // under its client key after the call was frozen.
  const auto instruction = snapshot.find("instruction");
  if (instruction == snapshot.end() || !instruction->is_string()) {
    return std::unexpected(GraphError::internal("Frozen Invoke instruction is missing"));
  }
  const auto& text = instruction->get_ref<const std::string&>();
  auto children = storage::input_children::children(tx, stored.child_interaction_node_id);
  if (!children) return std::unexpected(std::move(children.error()));
  std::vector<SubmittedInputDraft> stored_inputs;
  stored_inputs.reserve(children->size());
  for (const auto& child : *children) stored_inputs.push_back(draft_of(child));
  // Both digests use the same frozen text, so a difference can only come from the inputs. The
  // error code is that of `key_conflict_at_key`, but the field named is submittedInputs.
  if (comparable_digest(text, std::move(stored_inputs)) != comparable_digest(text, call.inputs)) {
    return std::unexpected(GraphError::validation("invocation_key_conflict", "submittedInputs",
                                                  "Recover this invocation's original frozen argument payload."));
  }
  auto node = storage::nodes::visible(tx, writer.scope().reader_scope(), stored.child_interaction_node_id);
  if (!node) return std::unexpected(std::move(node.error()));
  return PreparedInvocation{.node = std::move(*node), .invocation = std::move(stored)};
}

// The sets catch missing and foreign inputs, the count catches repeats. With actions 5 and 6
// bound, inputs 5, 6 pass; 5 alone fails on the sets; 5, 6, 6 has equal sets but 3 inputs against
// 2 ids and fails too. With nothing bound, the inputs must be empty.
GraphResult<void> require_exact_binding(const GraphAction& action, const std::vector<SubmittedInputDraft>& inputs) {
  const std::set<ActionId> bound(action.input_action_ids.begin(), action.input_action_ids.end());
  std::set<ActionId> submitted;
  for (const auto& input : inputs) submitted.insert(input.action_id);
  if (bound != submitted || submitted.size() != inputs.size()) {
    return std::unexpected(GraphError::validation("invoke_input_binding_mismatch", "submittedInputs",
                                                  "Confirm exactly the input actions connected to this Invoke before "
                                                  "calling it."));
  }
  return {};
}

// Handles a key this completion has not used yet. The checks come first, then the writes in an
// order that matters: child node, invocation row, inputs, completion. Each step needs what the one
// before it stored, such as the child's id or its scope.
GraphResult<PreparedInvocation> first_call(const GraphWriter& writer, sqlite::Session& tx, const InvocationCall& call,
                                           const GraphAction& action) {
  const InteractionScope& scope = writer.scope();
  if (call.inputs.size() > max_invoke_inputs) {
    return std::unexpected(GraphError::validation("invoke_input_limit", "submittedInputs",
                                                  "An Invoke call may contain at most 256 input arguments."));
  }
  // The layer in the call wins over the action's source layer. The result is frozen in the
  // snapshot, so a later replay is held to the layer resolved here, even if the action changes.
  const std::optional<LayerId> presenting = call.presenting_layer ? call.presenting_layer : action.source_layer_id;
  if (call.activator == InvocationActivator::human) {
    std::optional<std::int64_t> layer;
    if (presenting) layer = presenting->value();
    if (auto shown = require_presented(writer, tx, layer, action.source_node_id,
                                       "Invoke must name an accepted presenting layer containing this callable in the "
                                       "source response.");
        !shown) {
      return std::unexpected(std::move(shown.error()));
    }
  }
  std::string snapshot;
  // `dump` throws when a string is not valid UTF-8; the exception becomes an ordinary error result
  // here.
  try {
    snapshot = snapshot_of(action, call.activator, presenting).dump();
  } catch (const Json::exception& failure) {
    return std::unexpected(GraphError::internal(failure.what()));
  }
  // A row without an instruction could never be replayed, since `replay` demands a string there,
  // so the call is refused before anything is inserted.
  if (!action.interaction_text) return std::unexpected(GraphError::forbidden("Invoke action has no instruction."));
  const std::string& instruction = *action.interaction_text;
  const std::string digest = interaction_input_authority_digest(instruction, call.inputs);
  // Tests the input actions bound to the action; whether the submitted inputs match them is left
  // to `require_exact_binding` below.
  if (auto valid = storage::actions::validate_invoke_inputs(tx, scope.reader_scope(), action.source_node_id,
                                                            action.input_action_ids);
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // `reusable` is optional and an unset value does not equal false, so the single-call rule
  // applies only to an explicit false. A retry under the same key has already gone to `replay`, so
  // a call found here belongs to another key or another source completion.
  if (action.reusable == false) {
    auto called = storage::invocations::any_for_action(tx, action.id);
    if (!called) return std::unexpected(std::move(called.error()));
    if (*called) {
      return std::unexpected(GraphError::validation(
          "invoke_single_call_already_prepared", "actionId",
          "This Invoke already has its call. Recover the existing invocation key; author reusable=true only for an "
          "intentionally reusable callable."));
    }
  }
  if (auto bound = require_exact_binding(action, call.inputs); !bound) return std::unexpected(std::move(bound.error()));

  // No lease is passed, unlike in `recursive_on`: this child is found again through the invocation
  // row and its key. The instruction becomes the child's text.
  auto child = storage::nodes::insert_interaction(tx, scope.project, scope.thread, instruction, std::nullopt);
  if (!child) return std::unexpected(std::move(child.error()));
  // Ties the key to the source completion, the action and the new child, along with the serialized
  // snapshot that a replay will compare.
  const storage::invocations::NewInvocation row{.source_completion = scope.root,
                                                .source_action = action.id,
                                                .parent_node = action.source_node_id,
                                                .invocation_key = call.key,
                                                .action_snapshot = snapshot,
                                                .child_interaction = child->id};
  if (auto inserted = storage::invocations::insert(tx, row); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  // The row and the inputs come before the completion: its contract records
  // the invocation (and with it navigate authority over the parent node).
  auto child_scope = storage::nodes::interaction_scope(tx, child->id);
  if (!child_scope) return std::unexpected(std::move(child_scope.error()));
  if (auto children = storage::input_children::validate_and_insert_all(tx, *child_scope, instruction, call.key, digest,
                                                                       call.inputs);
      !children) {
    return std::unexpected(std::move(children.error()));
  }
  if (auto done = initialize_completion(scope.project, tx, *child, scope.thread); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Read back so that the caller gets the row as stored, in the same form a replay would return.
  auto stored = storage::invocations::for_key(tx, scope.root, call.key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The insert above succeeded in this same transaction, so an empty result breaks an invariant
  // and is thrown, not reported as a refusal.
  if (!*stored) throw std::logic_error("durable invocation vanished inside its own transaction");
  return PreparedInvocation{.node = std::move(*child), .invocation = std::move(**stored)};
}

// Decides whether the activator may call the action, then picks the path by key. The gate stands
// before the key lookup, so a replay has to pass it too: an agent cannot recover a call of an
// action that has since been stopped.
GraphResult<PreparedInvocation> prepare_on(const GraphWriter& writer, sqlite::Session& tx, const InvocationCall& call) {
  const InteractionScope& scope = writer.scope();
  if (auto active = scope.require_active_authority(tx); !active) return std::unexpected(std::move(active.error()));
  // Asked of agents only. A human call depends on an accepted source response instead, which
  // `require_presented` checks on either path.
  if (call.activator == InvocationActivator::agent) {
    auto state = storage::currents::state(tx, scope.root);
    if (!state) return std::unexpected(std::move(state.error()));
    if (state->lifecycle != CompletionLifecycle::active) {
      return std::unexpected(GraphError::forbidden("Only an active completion may prepare its own child invocation."));
    }
  }
  // The action is looked up before its provenance: the provenance check
  // cannot tell a missing action from an imported one.
  auto record = storage::actions::record(tx, scope.reader_scope(), call.action);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(GraphError::not_found(fmt::format("action {}", call.action.value())));
  if (auto native = storage::actions::require_native_provenance(tx, call.action); !native) {
    return std::unexpected(std::move(native.error()));
  }
  const GraphAction& action = (*record)->action;
  auto owned = storage::invocations::action_owned(tx, call.action, scope.root);
  if (!owned) return std::unexpected(std::move(owned.error()));
  const bool invoke = action.kind == ActionKind::invoke;
  // An agent may call an invoke action of its own completion that is not stopped, so its own draft
  // passes. A human needs an accepted one, and ownership is not asked.
  const bool callable = call.activator == InvocationActivator::agent
                            ? *owned && invoke && action.state != RecordState::stopped
                            : invoke && action.state == RecordState::accepted;
  if (!callable) return std::unexpected(not_callable());
  // The key is looked up under this completion's root, so the same text used by another completion
  // does not collide.
  auto existing = storage::invocations::for_key(tx, scope.root, call.key);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return replay(writer, tx, call, action, std::move(**existing));
  return first_call(writer, tx, call, action);
}

// Prepares a child without an invocation key, for completions that have no stored contract. The
// child is inserted with a lease naming the action and the source interaction, and its completion
// is initialized in the same transaction.
GraphResult<GraphNode> recursive_on(const GraphWriter& writer, sqlite::Session& tx, ActionId action) {
  const InteractionScope& scope = writer.scope();
  if (auto active = scope.require_active_authority(tx); !active) return std::unexpected(std::move(active.error()));
  auto contract = storage::contracts::read(tx, scope.root);
  if (!contract) return std::unexpected(std::move(contract.error()));
  // Having a contract is what counts as sealed here; such a completion must go through
  // `prepare_invocation`.
  if (*contract) {
    return std::unexpected(GraphError::validation(
        "invocation_key_required", "invocationKey",
        "Sealed completions require a stable invocationKey. Use the durable Invocation preparation API; reuse the "
        "same key to recover the same call."));
  }
  const storage::InteractionLease lease{.action = action, .source_interaction = scope.root};
  // The text is empty because this path reads neither the action's instruction nor any inputs.
  auto child = storage::nodes::insert_interaction(tx, scope.project, scope.thread, "", lease);
  if (!child) return std::unexpected(std::move(child.error()));
  if (auto done = initialize_completion(scope.project, tx, *child, scope.thread); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(*child);
}

}  // namespace

GraphResult<void> writer::check_invocation_key(std::string_view key) {
  // A key of 256 bytes passes and one of 257 fails; white space alone is refused as well.
  if (key.size() > max_invocation_key_bytes || text::is_blank(key)) {
    return std::unexpected(GraphError::validation("invocation_key_invalid", "invocationKey",
                                                  "Provide a stable nonempty invocation key of at most 256 bytes."));
  }
  return {};
}

boost::asio::awaitable<GraphResult<PreparedInvocation>> writer::prepare_invocation(
    const GraphWriter& writer, std::optional<LayerId> presenting_layer, std::string invocation_key,
    std::vector<SubmittedInputDraft> submitted_inputs, ActionId action, InvocationActivator activator) {
  // Needs no stored data, so a bad key is turned away before a write transaction is opened.
  if (auto valid = check_invocation_key(invocation_key); !valid) co_return std::unexpected(std::move(valid.error()));
  const InvocationCall call{.presenting_layer = presenting_layer,
                            .key = std::move(invocation_key),
                            .inputs = std::move(submitted_inputs),
                            .action = action,
                            .activator = activator};
  // `call` lives in this coroutine's frame until the write has been awaited, which keeps the
  // captured references valid.
  auto work = [&](sqlite::Session& tx) { return prepare_on(writer, tx, call); };
  co_return co_await writer.database().store().write<PreparedInvocation>(std::move(work));
}

boost::asio::awaitable<GraphResult<GraphNode>> writer::prepare_recursive_completion(const GraphWriter& writer,
                                                                                    ActionId action) {
  // The child and its completion are written in one transaction; `action` is a by-value parameter,
  // so capturing it by reference holds across the await.
  auto work = [&](sqlite::Session& tx) { return recursive_on(writer, tx, action); };
  co_return co_await writer.database().store().write<GraphNode>(std::move(work));
}

}  // namespace vostrek::graph

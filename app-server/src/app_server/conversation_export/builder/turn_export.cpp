/*
 * Turns one interaction into a portable turn record, and returns an error value as soon as the
 * stored state does not fit together. `export_turn` drives the work: an imported turn first pins
 * graph ids to the ids in its file, then the accepted view, contexts and submitted inputs are
 * written, and origin and completion are filled in last. All these steps share one mutable
 * `PortableIds`, so a later step sees the ids that an earlier one bound or drew. Free text passes
 * through the redactor on its way out, and share mode also leaves out digests, the permission
 * receipt, the admission id and the model plan.
 */
#include "app_server/conversation_export/builder/turn_export.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/portable_ids.h"
#include "app_server/conversation_export/builder/portable_input_bytes.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/builder/submitted_inputs.h"
#include "app_server/conversation_export/builder/view_export.h"
#include "app_server/records/run_status.h"
#include "graph/model/image_icon.h"
#include "support/json/record.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

namespace ce = conversation_export;

InvalidExportState state(std::string message) { return InvalidExportState{std::move(message)}; }

// Used for the turn's own id and for the source turn of an action origin, so both sides of that
// link are spelled alike: sequence 3 gives "turn:3".
std::string turn_id(std::int64_t sequence) { return "turn:" + std::to_string(sequence); }

// Lays the closure over the imported view by position, adopting its ids.
ExportStateResult<void> bind_imported_identity(const product::Interaction& interaction,
                                               const ImportedTurnView& imported,
                                               const graph::AcceptedGraphClosure* closure, PortableIds& ids) {
  const auto& turn = *imported.turn;
  const std::string id = interaction.id.to_string();
  // The turn's own node id wins over the one in its accepted view. When the file has neither,
  // nothing is bound here, and the node gets its portable id when a later step first asks for it.
  if (interaction.graph_node_id) {
    std::optional<std::string> named = turn.interaction_node_id;
    if (!named && turn.accepted_view) named = turn.accepted_view->interaction_node_id;
    if (named) {
      if (auto bound = bind_id(ids.nodes, *interaction.graph_node_id, *named, "node"); !bound) return bound;
    }
  }
  // A turn can be imported without an accepted view, or have no closure; then the node binding
  // above is all there is to do, and that counts as success.
  if (!closure || !turn.accepted_view) return {};
  const auto& view = *turn.accepted_view;
  if (auto bound = bind_id(ids.actions, closure->root_action.id.value(), view.root_action.id, "action"); !bound) {
    return bound;
  }
  // The counts must agree before the loop, because `view.layers[l]` is indexed by the closure's
  // position and would run past the end of a shorter view.
  if (closure->layers.size() != view.layers.size()) {
    return std::unexpected(
        state("imported interaction " + id + " graph closure no longer matches its portable accepted view"));
  }
  for (std::size_t l = 0; l < closure->layers.size(); ++l) {
    const auto& local = closure->layers[l];
    const auto& portable = view.layers[l];
    if (auto bound = bind_id(ids.layers, local.layer.id.value(), portable.layer.id, "layer"); !bound) return bound;
    // Same guard for the two inner loops below. Records are paired by position alone, so equal
    // counts are what makes `portable.nodes[n]` and `portable.edges[e]` valid.
    if (local.nodes.size() != portable.nodes.size() || local.edges.size() != portable.edges.size()) {
      return std::unexpected(
          state("imported interaction " + id + " graph record inventory no longer matches its portable accepted view"));
    }
    for (std::size_t n = 0; n < local.nodes.size(); ++n) {
      if (auto bound = bind_id(ids.nodes, local.nodes[n].id.value(), portable.nodes[n].id, "node"); !bound) {
        return bound;
      }
    }
    for (std::size_t e = 0; e < local.edges.size(); ++e) {
      if (auto bound = bind_id(ids.edges, local.edges[e].id.value(), portable.edges[e].id, "edge"); !bound) {
        return bound;
      }
    }
    if (local.actions.size() != portable.actions.size()) {
      return std::unexpected(
          state("imported interaction " + id + " action inventory no longer matches its portable accepted view"));
    }
    for (std::size_t a = 0; a < local.actions.size(); ++a) {
      const auto& action = local.actions[a];
      const auto& record = portable.actions[a];
      // A context action counts in the size check above but gets no kind check and no binding. The
      // index still moves on for both lists, so the actions after it stay paired.
      if (action.kind == graph::ActionKind::interaction_context) continue;
      const bool same_kind =
          (action.kind == graph::ActionKind::navigate && record.kind == ce::ExportActionKind::navigate) ||
          (action.kind == graph::ActionKind::invoke && record.kind == ce::ExportActionKind::invoke) ||
          (action.kind == graph::ActionKind::input && record.kind == ce::ExportActionKind::input);
      // The kinds are compared before the id is bound, so an action cannot take over the id of a
      // record of another kind when the order has changed. For example, a local navigate opposite
      // an imported invoke ends the export here.
      if (!same_kind) {
        return std::unexpected(
            state("imported interaction " + id + " action order no longer matches its portable accepted view"));
      }
      if (auto bound = bind_id(ids.actions, action.id.value(), record.id, "action"); !bound) return bound;
      if (action.input_action_ids.size() != record.input_action_ids.size()) {
        return std::unexpected(state("Imported callable bindings changed"));
      }
      // Callable bindings are paired by position too, so the order of `input_action_ids` is part
      // of what must match, not just the set of ids.
      for (std::size_t i = 0; i < action.input_action_ids.size(); ++i) {
        if (auto bound = bind_id(ids.actions, action.input_action_ids[i].value(), record.input_action_ids[i], "action");
            !bound) {
          return bound;
        }
      }
      // The target is bound when both sides name one. A target on one side alone is passed over
      // without an error.
      if (action.target_layer_id && record.target_layer_id) {
        if (auto bound = bind_id(ids.layers, action.target_layer_id->value(), *record.target_layer_id, "layer");
            !bound) {
          return bound;
        }
      }
    }
  }
  return {};
}

// The result points into the map and is null when the node has no associations, so it must not
// outlive `associations` or be kept across a change to it.
const std::vector<ce::ExportVisualAssetAssociation>* associations_of(const AssociationsByNode& associations,
                                                                     std::int64_t node) {
  const auto found = associations.find(graph::NodeId::unchecked(node));
  return found == associations.end() ? nullptr : &found->second;
}

// Writes the node, root action, root layer and layers first, then goes over the finished view
// again to attach picture associations. `export_layer` and `export_action` know nothing of those
// associations, which is why they are added here.
ExportStateResult<ce::ExportAcceptedView> export_view(const graph::AcceptedGraphClosure& closure,
                                                      const TurnExportInputs& inputs, PortableIds& ids) {
  ce::ExportAcceptedView view;
  view.interaction_node_id = ids.node(closure.node_id);
  auto root_action = export_action(closure.root_action, ids, inputs.redactor);
  if (!root_action) return std::unexpected(std::move(root_action.error()));
  view.root_action = std::move(*root_action);
  view.root_layer_id = ids.layer(closure.root_layer_id);
  view.layers.reserve(closure.layers.size());
  for (const auto& layer : closure.layers) {
    auto exported = export_layer(layer, ids, inputs.redactor);
    if (!exported) return std::unexpected(std::move(exported.error()));
    view.layers.push_back(std::move(*exported));
  }
  // The icon is read from the closure and not from the exported action, whose icon text has been
  // through the redactor. An image icon needs an association with the same asset id, and the first
  // one found is used. Without one the export fails, since the file would name a picture whose
  // bytes it does not carry. An icon of another kind needs nothing more.
  if (closure.root_action.icon) {
    auto icon = graph::image_icon(*closure.root_action.icon);
    if (icon && icon->kind == "image") {
      const auto* list = associations_of(inputs.associations, closure.interaction.id.value());
      const ce::ExportVisualAssetAssociation* match = nullptr;
      if (list) {
        for (const auto& association : *list) {
          if (association.asset_id == icon->asset_id) {
            match = &association;
            break;
          }
        }
      }
      if (!match) return std::unexpected(state("root image icon bytes are unavailable"));
      view.root_action.icon_asset = *match;
    }
  }
  // `export_layer` keeps the order of layers' nodes and adds one exported node for each local one,
  // so the same position names the same node on both sides. The minimum keeps the indexes inside
  // both lists.
  const std::size_t layers = std::min(closure.layers.size(), view.layers.size());
  for (std::size_t l = 0; l < layers; ++l) {
    const auto& local = closure.layers[l].nodes;
    auto& exported = view.layers[l].nodes;
    const std::size_t nodes = std::min(local.size(), exported.size());
    for (std::size_t n = 0; n < nodes; ++n) {
      const auto* list = associations_of(inputs.associations, local[n].id.value());
      // A node without associations gets an empty list, not an error; the root icon above is
      // stricter.
      exported[n].authored_detail_assets = list ? *list : std::vector<ce::ExportVisualAssetAssociation>{};
    }
  }
  return view;
}

// One imported answer, its option keys portable again.
ce::ExportSubmittedInput redact_submitted_input(ce::ExportSubmittedInput input, const std::string& root_turn_id,
                                                const ProjectPathRedactor& redactor) {
  // The file's own turn id is replaced by the id this turn has now, because an imported turn may
  // hold another position in this conversation.
  input.root_turn_id = root_turn_id;
  input.action.prompt = redactor.text(input.action.prompt);
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, std::string> mapping;
  // Each key is made portable on its own, so two different keys can come out as the same text. The
  // first keeps the base; the next tries the suffix for 2, then 3, until the key is free. With two
  // keys that both become K, the second is written as `suffixed_portable_option_key(K, 2)`.
  for (const auto& option : input.action.options) {
    std::vector<std::string> single{option.key};
    std::string base = injective_portable_option_keys(single, redactor).at(option.key);
    std::string key = base;
    for (std::size_t n = 2; taken.contains(key); ++n) key = suffixed_portable_option_key(base, n);
    taken.insert(key);
    mapping[option.key] = key;
  }
  for (auto& option : input.action.options) {
    // `at` cannot throw here, since the loop above entered the key of each option before this one
    // rewrites it.
    option.key = mapping.at(option.key);
    option.label = redactor.text(option.label);
  }
  if (auto* selection = std::get_if<ce::ExportSubmittedSelection>(&input.value)) {
    // Selected options go through the same mapping, so an answer still names the option it was
    // chosen from, suffix included. A selected key that is not among the options has no entry and
    // is just redacted.
    for (auto& option : selection->selected) {
      const auto mapped = mapping.find(option.key);
      option.key = mapped != mapping.end() ? mapped->second : redactor.text(option.key);
      option.label = redactor.text(option.label);
    }
    // Redaction and suffixes can change how keys compare, so the selection is sorted again by the
    // new keys. The stable sort leaves equal keys in the order they had.
    std::stable_sort(selection->selected.begin(), selection->selected.end(),
                     [](const auto& left, const auto& right) { return left.key < right.key; });
  } else if (auto* text = std::get_if<ce::ExportSubmittedText>(&input.value)) {
    text->text = redactor.text(text->text);
  }
  return input;
}

// Several stored states fold into one portable state: queued and paused read as not started, and
// interrupted reads as failed. A status without a portable form gives an empty result, which
// `export_turn` turns into an error.
std::optional<ce::ExportCompletionStatus> completion_status(product::RunStatus status) {
  using S = product::RunStatus;
  switch (status) {
    case S::not_started:
    case S::queued:
    case S::paused:
      return ce::ExportCompletionStatus::not_started;
    case S::running:
      return ce::ExportCompletionStatus::running;
    case S::submitted:
      return ce::ExportCompletionStatus::submitted;
    case S::waiting_for_approval:
      return ce::ExportCompletionStatus::waiting_for_approval;
    case S::accepted:
      return ce::ExportCompletionStatus::accepted;
    case S::failed:
    case S::interrupted:
      return ce::ExportCompletionStatus::failed;
    case S::stopped:
      return ce::ExportCompletionStatus::stopped;
    default:
      return std::nullopt;
  }
}

// The match is exact. An unknown text gives an empty result, and `export_turn` then stops instead
// of writing a guess.
std::optional<ce::ExportAttemptOutcome> attempt_outcome(std::string_view text) {
  namespace o = product::attempt_outcome;
  if (text == o::running) return ce::ExportAttemptOutcome::running;
  if (text == o::accepted) return ce::ExportAttemptOutcome::accepted;
  if (text == o::model_failed) return ce::ExportAttemptOutcome::model_failed;
  if (text == o::execution_failed) return ce::ExportAttemptOutcome::execution_failed;
  if (text == o::cancelled) return ce::ExportAttemptOutcome::cancelled;
  return std::nullopt;
}

ce::ExportAdmittedExecutionModelRoute export_route(const product::AdmittedExecutionModelRoute& route) {
  ce::ExportAdmittedExecutionModelRoute out;
  // The list is created before the loop, so a route with an empty role list stays distinct from a
  // route with no role list at all.
  if (route.roles) {
    out.roles.emplace();
    for (const auto& role : *route.roles) out.roles->push_back(ce::ExportModelRole{role.name, role.description});
  }
  out.provider_id = route.provider_id.text();
  out.adapter_id = route.adapter_id;
  out.access_contract = route.access_contract;
  out.model_id = route.model_id;
  out.adapter_implementation_version = route.adapter_implementation_version;
  return out;
}

// The graph keys an imported record that came without a client key by its
// portable id. Such a record leaves again without one, as the file had it,
// so that its copy in an imported invocation stays the same record. Each
// kind has its own ids: a node and a layer may share an id text.
void keep_keyless_as_imported(ce::ExportAcceptedView& view, const ce::ExportAcceptedView& source) {
  std::unordered_set<std::string> nodes;
  std::unordered_set<std::string> layers;
  std::unordered_set<std::string> actions;
  // Collects the ids of records that came without a client key; the same ids are looked up in the
  // exported view below. That works because `bind_imported_identity` has already given the graph's
  // records the ids used in the file.
  const auto note = [](std::unordered_set<std::string>& keyless, const auto& record) {
    if (!record.client_key) keyless.insert(record.id);
  };
  note(actions, source.root_action);
  for (const auto& layer : source.layers) {
    note(layers, layer.layer);
    for (const auto& node : layer.nodes) note(nodes, node);
    for (const auto& action : layer.actions) note(actions, action);
  }
  if (nodes.empty() && layers.empty() && actions.empty()) return;
  const auto drop = [](const std::unordered_set<std::string>& keyless, auto& record) {
    // The key goes when it equals the record's id and the file had none for that id. An imported
    // node "node:4" without a key is written by the graph with the key "node:4", and loses it
    // again here. A record whose exported key differs from its id keeps it.
    if (record.client_key == record.id && keyless.contains(record.id)) record.client_key.reset();
  };
  drop(actions, view.root_action);
  for (auto& layer : view.layers) {
    drop(layers, layer.layer);
    for (auto& node : layer.nodes) drop(nodes, node);
    for (auto& action : layer.actions) drop(actions, action);
  }
}

}  // namespace

// `export_turn` calls this outside share mode only. Another caller has to make the same choice,
// because provider, model and digest values are copied as they stand.
ce::ExportAdmittedExecutionModelPlan export_model_plan(const product::AdmittedExecutionModelPlan& plan) {
  ce::ExportAdmittedExecutionModelPlan out;
  out.schema_version = plan.schema_version;
  out.family_id = plan.family_id.value();
  out.family_revision = plan.family_revision;
  out.orchestrator = export_route(plan.orchestrator);
  out.roster.reserve(plan.roster.size());
  for (const auto& route : plan.roster) out.roster.push_back(export_route(route));
  out.harness_policy_digest = plan.harness_policy_digest;
  out.digest = plan.digest;
  return out;
}

// When `inputs.imported` is set, both its `origin` and its `turn` must be non-null, as they are
// dereferenced without a check. Errors leave by the return value, but ids bound or drawn before
// the failure stay in `ids`, so after an error the same `ids` no longer has its earlier state.
ExportStateResult<ce::ConversationExportTurn> export_turn(const product::Interaction& interaction,
                                                          const TurnExportInputs& inputs, PortableIds& ids) {
  const auto& redactor = inputs.redactor;
  const std::string interaction_id = interaction.id.to_string();
  const ce::ConversationExportTurn* imported_turn = inputs.imported ? inputs.imported->turn : nullptr;
  ce::ConversationExportTurn turn;

  // Must come before anything asks `ids` for an id. Otherwise a record would draw a fresh number
  // first, and that number would clash with the id the file gives it.
  if (inputs.imported) {
    if (auto bound = bind_imported_identity(interaction, *inputs.imported, inputs.closure, ids); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  if (inputs.closure) {
    auto view = export_view(*inputs.closure, inputs, ids);
    if (!view) return std::unexpected(std::move(view.error()));
    turn.accepted_view = std::move(*view);
    if (imported_turn && imported_turn->accepted_view) {
      keep_keyless_as_imported(*turn.accepted_view, *imported_turn->accepted_view);
    }
  }

  auto contexts = export_contexts(interaction, inputs.context_input, inputs.imported, inputs.imported_turn_numbers,
                                  inputs.associations, redactor, ids);
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  turn.contexts = std::move(*contexts);

  turn.id = turn_id(inputs.sequence);
  const bool imported_inputs = imported_turn && !imported_turn->submitted_inputs.empty();
  // Both sources would describe the answers of the same turn, and there is no rule for merging
  // them, so having both is an error.
  if (!inputs.submitted_evidence.empty() && imported_inputs) {
    return std::unexpected(
        state("interaction " + interaction_id + " has both native and imported submitted input evidence"));
  }
  if (!inputs.submitted_evidence.empty()) {
    std::vector<product::SubmittedInputEvidence> evidence(inputs.submitted_evidence.begin(),
                                                          inputs.submitted_evidence.end());
    // The copy is sorted by presenting node, then layer, then action, so the order in which
    // portable ids are drawn does not depend on how the caller gathered the evidence. The later
    // sort by submitted input key sets the order in the file, which is a separate matter.
    std::ranges::stable_sort(evidence, std::less<>{}, [](const product::SubmittedInputEvidence& item) {
      const auto& input = item.submitted_input;
      return std::tuple(input.presenting_interaction_node_id.value(), input.presenting_layer_id.value(),
                        input.action_id.value());
    });
    auto exported =
        export_submitted_inputs_with_root_sequence(evidence, interaction, redactor, inputs.sequence, turn.id, ids);
    if (!exported) return std::unexpected(std::move(exported.error()));
    turn.submitted_inputs = std::move(*exported);
    sort_by_submitted_input_key(turn.submitted_inputs);
  } else if (imported_inputs) {
    turn.submitted_inputs.reserve(imported_turn->submitted_inputs.size());
    for (const auto& input : imported_turn->submitted_inputs) {
      turn.submitted_inputs.push_back(redact_submitted_input(input, turn.id, redactor));
    }
    sort_by_submitted_input_key(turn.submitted_inputs);
  }

  // A turn without a graph node still needs a node for its submitted inputs to hang from, so one
  // is made up from the sequence: "node:input-root-5" for sequence 5. With neither a graph node
  // nor inputs the field stays empty.
  if (interaction.graph_node_id) {
    turn.interaction_node_id = ids.node(graph::NodeId::unchecked(*interaction.graph_node_id));
  } else if (!turn.submitted_inputs.empty()) {
    turn.interaction_node_id = "node:input-root-" + std::to_string(inputs.sequence);
  }

  if (inputs.invocation) {
    // `find` looks up and does not draw a new id, so the action must already have been exported or
    // bound. Turns therefore have to be exported with the source turn before the turn it led to. A
    // recorded invocation also takes precedence over an imported origin.
    const auto* action = ids.actions.find(inputs.invocation->action_id);
    if (!action) {
      return std::unexpected(state("action invocation for interaction " + interaction_id + " references action " +
                                   std::to_string(inputs.invocation->action_id) + " outside its source accepted view"));
    }
    const auto source = inputs.sequence_by_interaction.find(inputs.invocation->source_interaction_id);
    if (source == inputs.sequence_by_interaction.end()) {
      return std::unexpected(state("action invocation source interaction " +
                                   std::to_string(inputs.invocation->source_interaction_id) +
                                   " is outside the conversation snapshot"));
    }
    turn.origin = ce::ExportTurnOriginAction{turn_id(source->second), *action};
  } else if (inputs.imported) {
    const auto& origin = *inputs.imported->origin;
    if (const auto* action = std::get_if<ce::ExportTurnOriginAction>(&origin)) {
      // The source turn is renumbered while the action id stays as the file had it. If the file's
      // "turn:2" is now held by the interaction with sequence 5, the origin is written as
      // "turn:5".
      const auto number = inputs.imported_turn_numbers.find(action->source_turn_id);
      if (number == inputs.imported_turn_numbers.end()) {
        return std::unexpected(state("imported action origin for interaction " + interaction_id + " references turn " +
                                     action->source_turn_id + " outside the conversation snapshot"));
      }
      turn.origin = ce::ExportTurnOriginAction{turn_id(number->second), action->source_action_id};
    } else {
      turn.origin = origin;
    }
  } else {
    turn.origin = ce::ExportTurnOriginUser{};
  }

  auto& completion = turn.completion;
  const auto status = completion_status(interaction.completion_status);
  if (!status) {
    return std::unexpected(
        state("unknown completion status " + std::string(product::run_status_text(interaction.completion_status))));
  }
  completion.status = *status;

  std::optional<ce::ExportPermissionReceipt> receipt;
  // The receipt is parsed even in share mode, where it is not written, so an unreadable receipt
  // ends the export in both modes.
  if (interaction.effective_permission_receipt) {
    auto read = json::read_value<ce::ExportPermissionReceipt>(interaction.effective_permission_receipt->value());
    if (!read) {
      return std::unexpected(state("interaction " + interaction_id +
                                   " has an invalid normalized permission receipt: " + read.error().with_path()));
    }
    read->label = redactor.text(read->label);
    read->authority = redactor.text(read->authority);
    read->reviewer = redactor.text(read->reviewer);
    if (read->disclosure) read->disclosure = redactor.text(*read->disclosure);
    receipt = std::move(*read);
  }

  // The qualified name is needed: the variable being declared is already in scope in its own
  // initializer and would hide the function.
  auto sequence = conversation_export_service::sequence(inputs.sequence);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  turn.sequence = *sequence;
  turn.created_at = interaction.created_at;
  turn.text = redactor.text(interaction.text);

  const auto& attempt = interaction.latest_attempt;
  if (attempt) {
    // A settled outcome overrides the one stored with the attempt. A null pointer and an empty
    // optional both mean there is none, and the stored text is used.
    const std::string& text =
        inputs.settled_outcome && inputs.settled_outcome->has_value() ? **inputs.settled_outcome : attempt->outcome;
    const auto outcome = attempt_outcome(text);
    if (!outcome) return std::unexpected(state("unknown attempt outcome " + text));
    completion.attempt_outcome = *outcome;
  } else if (imported_turn) {
    completion.attempt_outcome = imported_turn->completion.attempt_outcome;
  }

  // Share mode withholds the values guarded by this flag, while the configuration name, model
  // selection, permission profile id and redacted error are written in both modes.
  const bool share = redactor.share_mode();
  completion.harness_configuration_name = interaction.harness_configuration_name;
  if (!share) completion.harness_configuration_digest = interaction.harness_configuration_digest;
  if (interaction.model_selection) {
    completion.model_selection =
        ce::ExportModelSelection{interaction.model_selection->provider_id.text(), interaction.model_selection->model_id,
                                 interaction.model_selection->family_id.value()};
  } else if (!attempt && imported_turn) {
    completion.model_selection = imported_turn->completion.model_selection;
  }
  completion.permission_profile_id = interaction.permission_profile_id;
  if (!share) {
    completion.effective_execution_digest = interaction.effective_execution_digest;
    completion.effective_permission_receipt = std::move(receipt);
  }
  if (interaction.completion_error) completion.error = redactor.text(*interaction.completion_error);
  if (!share) {
    // Admission id and plan come from the same source, the local attempt or the file, and are not
    // mixed. An attempt without an admitted plan leaves the plan empty even if the file had one.
    if (attempt) {
      completion.attempt_admission_id = attempt->attempt_admission_id;
      if (attempt->admitted_plan) completion.admitted_model_plan = export_model_plan(*attempt->admitted_plan);
    } else if (imported_turn) {
      completion.attempt_admission_id = imported_turn->completion.attempt_admission_id;
      completion.admitted_model_plan = imported_turn->completion.admitted_model_plan;
    }
  }
  return turn;
}

}  // namespace vostrek::app_server::conversation_export_service

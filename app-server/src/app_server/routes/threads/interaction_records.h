/*
 * Binds the JSON members of a send request to the fields of the run structs by specialising
 * `Shape`, so that the body reader can fill a `MessageSend` together with the model selection and
 * context intents nested in it. The tables refer to one another through their field types: a
 * message holds intents, and an intent holds a target. The quoted names are what clients send, so
 * changing one breaks them, while a C++ field can be renamed freely.
 */
#pragma once
// The JSON records of the send route: its body and the model selection it
// may name. The answer is the interaction record of the thread reads.
#include <string_view>

#include "app_server/runs/message_send.h"
#include "support/json/shape.h"

namespace vostrek::json {

template <>
struct Shape<app_server::runs::ModelSelectionRequest> {
  using T = app_server::runs::ModelSelectionRequest;
  static constexpr std::string_view name = "ModelSelectionRequest";
  // A body may name just the family: {"familyId":"x"} is accepted, with
  // `family_selection_placeholder()` standing as the provider and the model left at its default.
  static constexpr auto members =
      json::members(json::required("familyId", &T::family_id),
                    json::defaulted("providerId", &T::provider_id, app_server::runs::family_selection_placeholder()),
                    json::defaulted("modelId", &T::model_id));
};

template <>
struct Shape<app_server::runs::ContextTargetRequest> {
  using T = app_server::runs::ContextTargetRequest;
  static constexpr std::string_view name = "InteractionContextTarget";
  static constexpr auto members = json::members(
      json::required("nodeId", &T::node_id), json::required("sourceInteractionNodeId", &T::source_interaction_node_id),
      json::required("sourceLayerId", &T::source_layer_id));
};

template <>
struct Shape<app_server::runs::ContextIntentRequest> {
  using T = app_server::runs::ContextIntentRequest;
  static constexpr std::string_view name = "InteractionContextIntent";
  static constexpr auto members =
      json::members(json::required("target", &T::target), json::defaulted("annotations", &T::annotations));
};

template <>
struct Shape<app_server::runs::MessageSend> {
  using T = app_server::runs::MessageSend;
  static constexpr std::string_view name = "CreateInteractionRequest";
  // "text" alone makes a complete message.
  static constexpr auto members =
      json::members(json::required("text", &T::text), json::optional("inputId", &T::input_id),
                    json::defaulted("contexts", &T::contexts),
                    json::defaulted("contextConfirmationIds", &T::context_confirmation_ids),
                    json::optional("inputDraftRevision", &T::input_draft_revision),
                    json::optional("modelSelection", &T::model_selection));
};

}  // namespace vostrek::json

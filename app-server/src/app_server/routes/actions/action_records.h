#pragma once
// The JSON record of the invoke route's optional body; the answer is
// written member by member from the thread reads' records.
#include <string_view>

#include "app_server/runs/actions/action_invocation.h"
#include "support/json/shape.h"

namespace vostrek::json {

template <>
struct Shape<app_server::runs::InvokeActionRequest> {
  using T = app_server::runs::InvokeActionRequest;
  static constexpr std::string_view name = "InvokeActionRequest";
  static constexpr auto members = json::members(json::optional("inputDraftRevision", &T::input_draft_revision),
                                                json::optional("presentingLayerId", &T::presenting_layer_id));
  static constexpr auto unknown = json::Unknown::refuse;
};

}  // namespace vostrek::json

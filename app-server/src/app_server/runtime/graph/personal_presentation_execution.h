#pragma once
// The personal presentation version pinned to one run: what the execution
// digest covers and what the preparation attaches on the graph server.
#include <string>

#include "app_server/records/personal_presentation_pin.h"
#include "graph/model/ids.h"

namespace vostrek::app_server::runtime {

struct PersonalPresentationExecution {
  std::string version_key;
  graph::NodeId version_interaction_node_id;
  graph::LayerId root_layer_id;

  // A copy of the stored pin; its ids were checked positive when stored.
  static PersonalPresentationExecution from(const product::PersonalPresentationPin& pin);

  friend bool operator==(const PersonalPresentationExecution&, const PersonalPresentationExecution&) = default;
};

}  // namespace vostrek::app_server::runtime

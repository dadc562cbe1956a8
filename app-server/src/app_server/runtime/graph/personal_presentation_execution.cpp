/*
 * Turns a stored pin into the typed ids a run carries, relying on those ids having been checked
 * already.
 */
#include "app_server/runtime/graph/personal_presentation_execution.h"

namespace vostrek::app_server::runtime {

PersonalPresentationExecution PersonalPresentationExecution::from(const product::PersonalPresentationPin& pin) {
  return {pin.version_key, graph::NodeId::unchecked(pin.version_interaction_node_id),
          graph::LayerId::unchecked(pin.root_layer_id)};
}

}  // namespace vostrek::app_server::runtime

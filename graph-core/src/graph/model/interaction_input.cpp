/*
 * Builds the input record of one interaction from parts taken by value, moving text and lists into
 * place. The full graph node is cut down to its short form on the way, and the submitted inputs
 * are sorted before they go in.
 */
#include "graph/model/interaction_input.h"

#include <utility>

namespace vostrek::graph {

InteractionInputNode InteractionInputNode::from(GraphNode&& node) {
  return InteractionInputNode{
      node.id, std::move(node.kind), std::move(node.icon), std::move(node.title), std::move(node.detail), node.state};
}

InteractionInput InteractionInput::assemble(GraphNode interaction, std::optional<CompletionContract> contract,
                                            bool contract_digest_recorded,
                                            std::optional<InteractionPermissions> permissions,
                                            std::vector<InteractionContext> contexts,
                                            std::vector<SubmittedInput> submitted_inputs) {
  sort_canonically(submitted_inputs);
  InteractionInput input;
  input.completion_contract = std::move(contract);
  // The status follows the flag alone, so a contract without a recorded digest still reads as
  // legacy.
  input.completion_contract_status =
      std::string(contract_digest_recorded ? sealed_contract_status : legacy_contract_status());
  input.interaction_permissions = std::move(permissions);
  input.interaction = InteractionInputNode::from(std::move(interaction));
  input.contexts = std::move(contexts);
  input.submitted_inputs = std::move(submitted_inputs);
  return input;
}

}  // namespace vostrek::graph

/*
 * Builds, seals and checks completion contracts. A contract starts unsealed, gets its digest from
 * its own JSON content, and is later accepted only if the same computation gives the same digest
 * again. Sealing and validation share that one computation, so any change to a sealed contract's
 * written members calls for sealing it again. Reading a stored text only parses it; validation is
 * a separate step for the caller.
 */
#include "graph/model/contract.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/json/value.h"
#include "support/text/digest.h"

namespace vostrek::graph {

CompletionContract CompletionContract::build(NodeId interaction_node_id, CompletionContractInput input,
                                             std::vector<InteractionPermission> authorities) {
  CompletionContract contract;
  contract.interaction_node_id = interaction_node_id;
  contract.input = std::move(input);
  // Runs before `authorities` is moved into the contract below. Additions for nodes 7 and 9 with
  // another permission between them give requirements 7 and 9, in that order.
  for (const auto& authority : authorities) {
    if (const auto* add = std::get_if<NavigateAdd>(&authority)) {
      contract.return_requirements.emplace_back(NavigateResponse{add->node_id});
    }
  }
  contract.authorities = std::move(authorities);
  return contract;
}

GraphResult<std::string> CompletionContract::computed_digest() const {
  try {
    // The written form turned into a generic value: its objects keep their
    // members sorted by name at every depth, snapshots included.
    nlohmann::json tree = json::to_value(*this);
    assert(tree.is_object());
    // Removing the member, not blanking it, gives an unsealed and a sealed contract the same
    // digest, which lets validation repeat what sealing did.
    tree.erase("digest");
    return text::sha256_digest(completion_contract_digest_prefix, json::write_value(tree));
  } catch (const nlohmann::json::exception& error) {
    // Only a text that is not UTF-8 gets here; records read from JSON never do.
    return std::unexpected(GraphError::internal(error.what()));
  }
}

GraphResult<CompletionContract> CompletionContract::seal(CompletionContract contract) {
  auto digest = contract.computed_digest();
  if (!digest) return std::unexpected(std::move(digest.error()));
  contract.digest = std::move(*digest);
  return contract;
}

GraphResult<void> CompletionContract::validate() const {
  if (schema_version != completion_contract_schema_version) {
    return std::unexpected(GraphError::forbidden(contract_mismatch_text));
  }
  auto computed = computed_digest();
  if (!computed) return std::unexpected(std::move(computed.error()));
  // A contract that was never sealed ends here, since its empty digest cannot equal the prefixed
  // one.
  if (*computed != digest) return std::unexpected(GraphError::forbidden(contract_mismatch_text));
  for (const auto& requirement : return_requirements) {
    const NodeId required = std::get<NavigateResponse>(requirement).node_id;
    // Checked in one direction only: a requirement for node 7 needs an addition for node 7, but an
    // addition without a requirement passes.
    const bool granted = std::ranges::any_of(authorities, [&](const InteractionPermission& authority) {
      const auto* add = std::get_if<NavigateAdd>(&authority);
      return add != nullptr && add->node_id == required;
    });
    if (!granted) return std::unexpected(GraphError::forbidden(contract_requirement_text));
  }
  return {};
}

GraphResult<CompletionContract> parse_stored_contract(std::string_view text) {
  auto contract = json::read_text<CompletionContract>(text);
  if (!contract) return std::unexpected(GraphError::forbidden(contract_unsupported_text));
  return std::move(*contract);
}

}  // namespace vostrek::graph

#pragma once
// Sealed completion contracts: stored once per interaction as JSON beside a
// digest marker on the completion state, and proved against the graph on
// every read, so that a contract never vouches for an input that changed
// after sealing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/contract.h"
#include "graph/model/context.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/permission.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::contracts {

inline constexpr std::string_view missing_contract_text = "Missing CompletionContract for sealed interaction.";
inline constexpr std::string_view identity_mismatch_text = "CompletionContract identity mismatch.";
inline constexpr std::string_view input_mismatch_text = "CompletionContract input mismatch.";

// Absent when the interaction has neither a stored contract nor a digest
// marker. Otherwise the stored contract, once its own digest, its identity
// and its whole input (text, contexts, answers, invocation references) are
// proved against the store; any difference is Forbidden.
[[nodiscard]] GraphResult<std::optional<CompletionContract>> read(sqlite::Session& session, NodeId interaction);

// The durable invocations whose child is the interaction, in row id order.
[[nodiscard]] GraphResult<std::vector<CompletionInvocationReference>> invocation_references(sqlite::Session& session,
                                                                                            NodeId interaction);

// How stored contexts and submitted inputs appear in a contract, in the
// order given (position order).
std::vector<CompletionContractContext> contract_contexts(const std::vector<InteractionContextAction>& contexts);
std::vector<CompletionContractAnswer> contract_answers(const std::vector<InteractionInputChild>& children);

// Seals and stores the contract of a new completion inside its
// initialisation; an interaction whose completion state already exists only
// has its stored contract proved. `scope` is the new interaction's own.
[[nodiscard]] GraphResult<void> prepare(sqlite::Session& session, const ReaderScope& scope);
// The same when the caller has already read whether the state exists
// (`initialised`) and holds the permission record it has just written
// (`recorded`, none when it wrote none); the digest of the contract sealed
// here, none when nothing was sealed.
[[nodiscard]] GraphResult<std::optional<std::string>> prepare(sqlite::Session& session, const ReaderScope& scope,
                                                              bool initialised,
                                                              const std::optional<InteractionPermissions>& recorded);

}  // namespace vostrek::graph::storage::contracts

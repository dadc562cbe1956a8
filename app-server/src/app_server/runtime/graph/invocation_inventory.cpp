/*
 * Asks the graph server for the accepted graph of a list of conversation roots and refuses an
 * answer that does not fit the question. The request body, its time limit and the later checks are
 * all derived from the same root list, so an answer can be held against what was sent. Reading the
 * JSON is plain synchronous code apart from the coroutines that do the sending. The occupancy
 * check is a second stage over a finished snapshot: both local inventory reads run it, while the
 * general read and `native_invocation_absent` leave it out. No state is kept between calls.
 */
#include "app_server/runtime/graph/invocation_inventory.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/request_bodies.h"
#include "support/async/co_try.h"
#include "support/json/record.h"

namespace vostrek::app_server::runtime {

namespace {

constexpr std::string_view inventory_mismatched_roots = "Accepted closure snapshot does not match requested roots";
constexpr std::string_view inventory_omitted =
    "Runtime omitted authoritative Invocation inventory for a reusable-call snapshot";
constexpr std::string_view inventory_occupancy_omitted = "Runtime omitted authoritative single-call occupancy";

// A member that may be absent; null counts as present and is read (and so
// refused) like any other value.
template <class T>
RuntimeResult<std::optional<T>> inventory_member(const nlohmann::json& answer, const char* name) {
  const auto found = answer.find(name);
  if (found == answer.end()) return std::optional<T>();
  // Failure and absence stay apart: the outer result carries a read error, the inner optional
  // tells whether the member was there, so callers test one and then the other.
  auto read = read_answer<T>(*found);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<T>(std::move(*read));
}

// Order and duplicates are kept as given, because the answer's closures are matched to the roots
// by position.
AcceptedClosuresRequest inventory_request_body(const std::vector<graph::NodeId>& roots) {
  AcceptedClosuresRequest body;
  body.interaction_node_ids.reserve(roots.size());
  for (const graph::NodeId root : roots) body.interaction_node_ids.push_back(root.value());
  return body;
}

// POST "api/control/accepted-closures" under a limit that grows with the
// roots asked for.
RuntimeEndpoint inventory_endpoint(const RuntimeClient& client, std::size_t roots) {
  return {.method = "POST",
          .path = "api/control/accepted-closures",
          .deadline = RuntimeDeadline::limit(accepted_closures_timeout(client.request_timeout, roots)),
          .answer_limit = runtime_graph_answer_limit};
}

// Takes a read that is still to be awaited, so a failed request and a failed occupancy check reach
// the caller through the same error channel.
RuntimeTask<graph::ConversationGraphSnapshot> inventory_checked(RuntimeTask<graph::ConversationGraphSnapshot> read) {
  RuntimeResult<graph::ConversationGraphSnapshot> snapshot = co_await std::move(read);
  if (!snapshot) co_return snapshot;
  if (auto checked = check_single_call_occupancy(*snapshot); !checked) co_return std::unexpected(checked.error());
  co_return snapshot;
}

}  // namespace

RuntimeDuration accepted_closures_timeout(RuntimeDuration per_root, std::size_t roots) {
  // With 2 s per root, 3 roots give 6 s, no roots still give 2 s, and 25000 roots are counted as
  // 10000, giving 20000 s.
  const std::size_t counted = std::clamp<std::size_t>(roots, 1, accepted_closures_root_limit);
  return per_root * static_cast<RuntimeDuration::rep>(counted);
}

RuntimeResult<graph::ConversationGraphSnapshot> read_conversation_graph_snapshot(const nlohmann::json& answer,
                                                                                 std::span<const graph::NodeId> roots,
                                                                                 bool inventory_required) {
  using Snapshot = graph::ConversationGraphSnapshot;
  // `find` on a JSON value that is no object finds nothing, so without this test a list would pass
  // for an object with every member absent. The read as a map is made for its error alone, which
  // is taken untested.
  if (!answer.is_object()) {
    auto refused = read_answer<std::map<std::string, nlohmann::json>>(answer);
    return std::unexpected(std::move(refused.error()));
  }
  Snapshot snapshot;

  // Absent reads as null, which is no list.
  const auto closures_at = answer.find("closures");
  auto closures =
      read_answer<decltype(Snapshot::closures)>(closures_at == answer.end() ? nlohmann::json() : *closures_at);
  if (!closures) return std::unexpected(std::move(closures.error()));
  snapshot.closures = std::move(*closures);
  // The sizes are compared first, so the loop below can index both lists. For roots 7 and 9,
  // closures for 7 and none pass, since a root may lack a closure; closures for 9 and 7 are
  // refused.
  if (snapshot.closures.size() != roots.size()) {
    return std::unexpected(RuntimeError::configuration(std::string(inventory_mismatched_roots)));
  }
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (snapshot.closures[i] && snapshot.closures[i]->node_id != roots[i]) {
      return std::unexpected(RuntimeError::configuration(std::string(inventory_mismatched_roots)));
    }
  }

  auto invocations = inventory_member<decltype(Snapshot::invocations)>(answer, "invocations");
  if (!invocations) return std::unexpected(std::move(invocations.error()));
  if (*invocations) {
    snapshot.invocations = std::move(**invocations);
  } else {
    // An empty list would claim that there are no invocations, so a missing one is accepted only
    // if the caller does not rely on it and no closure declares reusable invocations.
    const bool reusable = std::any_of(snapshot.closures.begin(), snapshot.closures.end(),
                                      [](const auto& closure) { return closure && closure->has_reusable_invocations; });
    if (inventory_required || reusable) {
      return std::unexpected(RuntimeError::configuration(std::string(inventory_omitted)));
    }
  }

  auto bound_inputs = inventory_member<decltype(Snapshot::bound_inputs)>(answer, "boundInputs");
  if (!bound_inputs) return std::unexpected(std::move(bound_inputs.error()));
  if (*bound_inputs) snapshot.bound_inputs = std::move(**bound_inputs);

  auto exhausted_ids = inventory_member<std::vector<graph::ActionId>>(answer, "exhaustedActionIds");
  if (!exhausted_ids) return std::unexpected(std::move(exhausted_ids.error()));
  // Stored as an optional: a missing list must stay distinct from an empty one for
  // `check_single_call_occupancy`.
  snapshot.exhausted_action_ids = std::move(*exhausted_ids);

  auto exhausted_sources =
      inventory_member<std::vector<graph::ExhaustedInvocationAction>>(answer, "exhaustedActionSources");
  if (!exhausted_sources) return std::unexpected(std::move(exhausted_sources.error()));
  snapshot.exhausted_action_sources = std::move(*exhausted_sources);
  return snapshot;
}

RuntimeResult<void> check_single_call_occupancy(const graph::ConversationGraphSnapshot& snapshot) {
  const auto omitted = [] {
    return RuntimeResult<void>(std::unexpected(RuntimeError::configuration(std::string(inventory_occupancy_omitted))));
  };
  if (!snapshot.exhausted_action_ids || !snapshot.exhausted_action_sources) return omitted();
  const auto& ids = *snapshot.exhausted_action_ids;
  const auto& sources = *snapshot.exhausted_action_sources;
  // Ids 4 and 6 with sources for 4 and 4 pass the length test but fail the set comparison; ids 4
  // and 4 fail as duplicates. Together the tests leave exactly one source for each id, and two
  // empty lists pass.
  if (ids.size() != sources.size()) return omitted();
  const std::set<graph::ActionId> id_set(ids.begin(), ids.end());
  if (id_set.size() != ids.size()) return omitted();
  std::set<graph::ActionId> source_set;
  for (const auto& source : sources) source_set.insert(source.action_id);
  if (source_set != id_set) return omitted();
  return {};
}

bool invocation_absent_from(const graph::ConversationGraphSnapshot& snapshot, graph::NodeId source_completion,
                            std::optional<graph::ActionId> action, std::string_view invocation_key) {
  // Only the first closure is looked at, so the source completion has to be the first root asked
  // for. False therefore does not prove that the invocation exists.
  if (snapshot.closures.empty() || !snapshot.closures.front()) return false;
  return std::none_of(snapshot.invocations.begin(), snapshot.invocations.end(), [&](const auto& entry) {
    const graph::GraphInvocation& invocation = entry.invocation;
    return invocation.source_completion_id == source_completion &&
           (!action || invocation.source_action_id == *action) && invocation.invocation_key == invocation_key;
  });
}

RuntimeTask<graph::ConversationGraphSnapshot> conversation_graph_snapshot_with_inventory(
    const RuntimeClient& client, std::vector<graph::NodeId> roots, bool inventory_required) {
  // `roots` is held by value in the coroutine, so it is still there for the comparison after the
  // wait.
  VOSTREK_CO_TRY(answer, client.request(inventory_endpoint(client, roots.size()), inventory_request_body(roots)));
  co_return read_conversation_graph_snapshot(*answer, roots, inventory_required);
}

RuntimeTask<graph::ConversationGraphSnapshot> local_invocation_inventory(const RuntimeClient& client,
                                                                         std::vector<graph::NodeId> roots) {
  return inventory_checked(conversation_graph_snapshot_with_inventory(client, std::move(roots), true));
}

TimedTask<graph::ConversationGraphSnapshot> local_invocation_inventory_within(const RuntimeClient& client,
                                                                              std::vector<graph::NodeId> roots,
                                                                              ReadDeadline deadline) {
  using Result = RuntimeResult<graph::ConversationGraphSnapshot>;
  VOSTREK_CO_TRY(answer, request_within_deadline(client, inventory_endpoint(client, roots.size()),
                                                 inventory_request_body(roots), deadline));
  // Results are nested here: the macro returns a failure of the timed wrapper, while the request's
  // own error sits one level deeper and is passed on as an ordinary result.
  if (!*answer) co_return Result(std::unexpected(std::move(answer->error())));
  Result snapshot = read_conversation_graph_snapshot(**answer, roots, true);
  if (!snapshot) co_return snapshot;
  if (auto checked = check_single_call_occupancy(*snapshot); !checked)
    co_return Result(std::unexpected(checked.error()));
  co_return snapshot;
}

RuntimeTask<bool> native_invocation_absent(const RuntimeClient& client, graph::NodeId source_completion,
                                           std::optional<graph::ActionId> source_action, std::string invocation_key) {
  // A single root makes the source completion the front closure, as `invocation_absent_from`
  // needs.
  std::vector<graph::NodeId> roots{source_completion};
  VOSTREK_CO_TRY(snapshot, conversation_graph_snapshot_with_inventory(client, std::move(roots), true));
  co_return invocation_absent_from(*snapshot, source_completion, source_action, invocation_key);
}

}  // namespace vostrek::app_server::runtime

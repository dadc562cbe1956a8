#pragma once
// The runtime client's reads of the graph server's control routes: one
// request, one answer read into its record, at most one small rule about
// the answer. None of them retries; every failure is the request layer's
// error unchanged (`Url`, `Http` for no answer within the limit, `Remote`
// for another status than 200, `ResponseDecode`, `Json` for an answer that
// does not fit its record).
//
//   auto metadata = co_await runtime::interaction_metadata(client, node);
//   auto timed = co_await runtime::interaction_metadata_within(client, node, deadline);
//   if (!timed) ...  // the deadline passed first; the request was dropped
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"
#include <nlohmann/json_fwd.hpp>

#include "app_server/runtime/graph/control_records.h"
#include "app_server/runtime/runtime_client.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/action.h"
#include "graph/model/context.h"
#include "graph/model/ids.h"
#include "graph/model/input_action.h"
#include "graph/model/interaction_input.h"
#include "graph/model/live_answer.h"

namespace vostrek::app_server::runtime {

// A timed read whose caller's deadline passed before the answer: no
// result, not even a partial one.
struct DeadlineElapsed {
  friend bool operator==(DeadlineElapsed, DeadlineElapsed) = default;
};

using ReadDeadline = std::chrono::steady_clock::time_point;

template <class T>
using Timed = std::expected<RuntimeResult<T>, DeadlineElapsed>;
template <class T>
using TimedTask = async::Awaitable<Timed<T>>;

// The request under the earlier of its own limit and the deadline: the
// elapsed outcome when the deadline passes first (or has passed already,
// and then nothing is sent).
[[nodiscard]] TimedTask<nlohmann::json> request_within_deadline(const RuntimeClient& client, RuntimeEndpoint endpoint,
                                                                RuntimeBody body, ReadDeadline deadline);

// ---- Reads of one interaction -----------------------------------------

[[nodiscard]] RuntimeTask<RuntimeInteractionMetadata> interaction_metadata(const RuntimeClient& client,
                                                                           graph::NodeId node);
[[nodiscard]] TimedTask<RuntimeInteractionMetadata> interaction_metadata_within(const RuntimeClient& client,
                                                                                graph::NodeId node,
                                                                                ReadDeadline deadline);
[[nodiscard]] RuntimeTask<graph::InteractionInput> interaction_input(const RuntimeClient& client, graph::NodeId node);
// The answer's "actions"; an answer without it fails as null would.
[[nodiscard]] RuntimeTask<std::vector<graph::InteractionContextAction>> interaction_context_actions(
    const RuntimeClient& client, graph::NodeId node);
// The accepted output as received; none while the completion has none (a
// 404 whose "/error/code" is "completion_not_found").
[[nodiscard]] RuntimeTask<std::optional<nlohmann::json>> completion_output(const RuntimeClient& client,
                                                                           graph::NodeId node);
// The same three reads under a caller's deadline: the projections of one
// list share theirs.
[[nodiscard]] TimedTask<graph::InteractionInput> interaction_input_within(const RuntimeClient& client,
                                                                          graph::NodeId node, ReadDeadline deadline);
[[nodiscard]] TimedTask<std::vector<graph::InteractionContextAction>> interaction_context_actions_within(
    const RuntimeClient& client, graph::NodeId node, ReadDeadline deadline);
[[nodiscard]] TimedTask<std::optional<nlohmann::json>> completion_output_within(const RuntimeClient& client,
                                                                                graph::NodeId node,
                                                                                ReadDeadline deadline);
// The completions among `completion_ids` whose accepted output changed on
// the graph server: POST "api/control/resolved-invoke-roots", then
// "api/control/attached-navigation-roots", each in runs of at most 500
// ids, every request under the deadline. Ids not asked for are ignored; a
// graph server without the interaction features answers no navigation
// roots. The first failure ends the calls.
[[nodiscard]] TimedTask<std::vector<std::int64_t>> changed_accepted_roots_within(
    const RuntimeClient& client, std::vector<std::int64_t> completion_ids, ReadDeadline deadline);
inline constexpr std::size_t changed_roots_chunk = 500;
[[nodiscard]] RuntimeTask<graph::AcceptedGraphClosure> accepted_graph_closure(const RuntimeClient& client,
                                                                              graph::NodeId node);
// The answer's "action".
[[nodiscard]] RuntimeTask<RuntimeAction> get_action(const RuntimeClient& client, graph::NodeId node,
                                                    graph::ActionId action);
// The layer as received; callers read it as the record they need.
[[nodiscard]] RuntimeTask<nlohmann::json> get_layer(const RuntimeClient& client, graph::NodeId node,
                                                    graph::LayerId layer);
[[nodiscard]] RuntimeTask<RuntimeLayerOwner> get_layer_owner(const RuntimeClient& client, graph::NodeId node,
                                                             graph::LayerId layer);
[[nodiscard]] TimedTask<RuntimeLayerOwner> get_layer_owner_within(const RuntimeClient& client, graph::NodeId node,
                                                                  graph::LayerId layer, ReadDeadline deadline);

// ---- A node's detail asset --------------------------------------------

// The asset id is sent as one path segment however it reads; the query is
// metadataOnly=true, then expectedRevision, each only when asked.
[[nodiscard]] RuntimeResult<RuntimeUrl> detail_asset_url(const RuntimeClient& client, graph::NodeId node,
                                                         std::string_view asset_id, bool metadata_only,
                                                         std::optional<std::uint64_t> expected_revision);
[[nodiscard]] RuntimeTask<nlohmann::json> read_detail_asset(const RuntimeClient& client, graph::NodeId node,
                                                            std::string asset_id, bool metadata_only,
                                                            std::optional<std::uint64_t> expected_revision);

// ---- Live answers -----------------------------------------------------

// POST {"threadId", "answer"}; the stored answer.
[[nodiscard]] RuntimeTask<graph::LiveAnswer> accept_live_answer(const RuntimeClient& client, graph::NodeId node,
                                                                graph::ThreadId thread,
                                                                graph::LiveAnswerRequest answer);
[[nodiscard]] RuntimeTask<graph::LiveAnswerPage> live_answers_after(const RuntimeClient& client, graph::NodeId node,
                                                                    std::int64_t after_sequence);
[[nodiscard]] RuntimeTask<graph::LiveAnswerPresentation> live_answer_presentation(const RuntimeClient& client,
                                                                                  graph::NodeId node,
                                                                                  graph::LayerId layer);
[[nodiscard]] TimedTask<graph::LiveAnswerPresentation> live_answer_presentation_within(const RuntimeClient& client,
                                                                                       graph::NodeId node,
                                                                                       graph::LayerId layer,
                                                                                       ReadDeadline deadline);

// ---- Canonical input-action occurrences -------------------------------

// The action the occurrence stands for in the destination conversation,
// asked with "requireEditable": an occurrence whose answer the graph
// already took is the graph server's refusal.
[[nodiscard]] RuntimeTask<graph::GraphAction> canonical_input_action_occurrence(
    const RuntimeClient& client, std::optional<graph::ProjectId> destination_project,
    graph::ThreadId destination_thread, graph::PresentingInputOccurrence occurrence);
// Whether the occurrence may still be offered and edited.
[[nodiscard]] RuntimeTask<RuntimeInputConsumerState> canonical_input_action_consumer_state(
    const RuntimeClient& client, std::optional<graph::ProjectId> destination_project,
    graph::ThreadId destination_thread, graph::PresentingInputOccurrence occurrence);
[[nodiscard]] TimedTask<RuntimeInputConsumerState> canonical_input_action_consumer_state_within(
    const RuntimeClient& client, std::optional<graph::ProjectId> destination_project,
    graph::ThreadId destination_thread, graph::PresentingInputOccurrence occurrence, ReadDeadline deadline);

// ---- Canonical context occurrences -----------------------------------

// How long the graph server is given to name a context target's canonical
// snapshot.
inline constexpr std::chrono::seconds canonical_context_limit{5};

// POST "api/control/context-occurrences/canonical" with the target, under
// `canonical_context_limit`: the target node's canonical summary as the
// graph server answers it (its id and state are the caller's to judge).
[[nodiscard]] RuntimeTask<graph::InteractionInputNode> canonical_context_occurrence(
    const RuntimeClient& client, graph::InteractionContextTarget target);

// ---- Imported conversations -------------------------------------------

// One value per invocation presentation, as received, in order.
[[nodiscard]] RuntimeTask<std::vector<nlohmann::json>> imported_invocation_presentations(const RuntimeClient& client,
                                                                                         graph::ThreadId thread);
[[nodiscard]] TimedTask<std::vector<nlohmann::json>> imported_invocation_presentations_within(
    const RuntimeClient& client, graph::ThreadId thread, ReadDeadline deadline);
// DELETE {"importId"}: a 200 with a JSON body, whatever it says, is the
// removal; without a deadline it is waited for as long as the peer takes.
[[nodiscard]] RuntimeTask<void> remove_imported_conversation(const RuntimeClient& client, std::string import_id,
                                                             RuntimeDeadline deadline = RuntimeDeadline::none());

}  // namespace vostrek::app_server::runtime

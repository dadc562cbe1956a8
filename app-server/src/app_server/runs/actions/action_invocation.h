#pragma once
// A user's invocation of an accepted invoke action of an interaction's
// graph node: the checks that it is one, the invocation record whose result
// interaction is the new run, the run's arrival at its node's queue and the
// hand-off that starts it. The operation never waits for the run.
//
// Two roads, by the graph server's metadata of the source interaction:
// without a completion contract each invoke action is invoked once and a
// repeat answers the first invocation (the key is not used); with one the
// invocation is reserved under its key with the user's submitted answers,
// prepared on the graph server as the user's native call, verified against
// the graph's complete invocation inventory and bound durably. A replay of
// the key answers the same invocation.
//
//   auto invoked = co_await runs::invoke_action_with_authority(start, thread, source, action, request, key);
//   // invoked->status: 201 when this request created the invocation, else 200
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/interaction_input.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/records/product_records.h"
#include "app_server/runs/actions/node_dispatch.h"
#include "app_server/runs/interaction_start.h"
#include "graph/model/input_action.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

struct InvokeActionRequest {
  std::optional<std::int64_t> input_draft_revision;
  std::optional<std::int64_t> presenting_layer_id;
};

// The thread's composer draft after the invocation, with the occurrences
// its composer may use now; none when they could not be read in time.
struct InvocationInputDraft {
  product::ActionInputDraft draft;
  std::vector<graph::PresentingInputOccurrence> eligible;
};

struct InvokeActionOutcome {
  std::uint16_t status = 200;
  // The projected invocation, or its fallback from the stored record.
  product::ActionInvocationResponse invocation;
  product::Interaction interaction;
  bool created = false;
  std::optional<InvocationInputDraft> input_draft;
};

// The limit of the answer's graph reads; tests shorten it. Each canonical
// occurrence read is bounded by the runtime client's own control time-out.
struct InvocationWaits {
  std::chrono::milliseconds projection{5'000};
};

[[nodiscard]] async::Awaitable<RunResult<InvokeActionOutcome>> invoke_action_with_authority(
    RunStart start, std::int64_t thread_id, std::int64_t interaction_id, std::int64_t action_id,
    InvokeActionRequest request, std::string invocation_key, InvocationWaits waits = InvocationWaits());

// A committed answer's commit epoch: an unsigned 128-bit decimal with an
// optional leading "+"; none for an empty text, a lone sign, a non-digit or
// an overflow.
std::optional<unsigned __int128> commit_epoch(std::string_view text);

// The hand-off of a recorded invocation in a task of its own, awaited; the
// task runs on when the awaiting request goes away.
[[nodiscard]] async::Awaitable<RunResult<InvokeActionOutcome>> spawn_action_handoff(
    RunStart start, product::Thread thread, product::Interaction interaction, product::ActionInvocation invocation,
    bool created, std::int64_t node_id, std::optional<NodeArrival> arrival, InvocationWaits waits = InvocationWaits());

// Claims and starts the result on its node's queue and the run capacity;
// the interaction as the attempt left it. Also the resume's start, without
// an arrival.
[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> claim_and_start_action_interaction(
    RunStart start, product::Thread thread, product::Interaction interaction, std::int64_t node_id,
    std::optional<NodeArrival> arrival);

}  // namespace vostrek::app_server::runs

#pragma once
// The end of a recursive child completion in the product database. Once
// its graph completion is terminal, `settle_terminal_recursive_child`
// writes the outcome: a success settles the execution with the output and
// accepts the interaction with it; a stop or failure settles it with the
// safe reason and fails the interaction (a user's stop that came first
// counts as done). Once its provider has ended, `end_child_attempt` closes
// the child's harness attempt with the outcome its final status gives, and
// gives the attempt's execution lease back.
//
// Each write is one transaction of guarded statements: a repeat of an
// identical settlement is done, a different one is refused and changes
// nothing, and the caller tries again.
#include <cstdint>
#include <string>

#include "app_server/records/product_records.h"
#include "app_server/runs/children/child_road.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "graph/model/current.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

// True when the product records are settled (now or by an identical
// earlier call); false, with the line written, when this try failed.
async::Awaitable<bool> settle_terminal_recursive_child(const ChildRoad& road, const runtime::RuntimeClient& runtime,
                                                       const product::Interaction& interaction,
                                                       const product::Thread& thread,
                                                       const runtime::PreparedInteraction& prepared,
                                                       const std::string& permission_origin_digest,
                                                       const graph::CompletionState& terminal);

// Returns once the attempt has ended (its execution settled first), then
// settles its lease, waking the reconciler when it stays owed.
async::Awaitable<void> end_child_attempt(const ChildRoad& road, const runtime::RuntimeClient& runtime,
                                         product::InteractionId interaction_id, std::int64_t attempt_id);

// The first half of `end_child_attempt`: the attempt's outcome, retried
// until its execution is settled.
async::Awaitable<void> finish_child_attempt(const product::ProductService& product, const ChildWaits& waits,
                                            product::InteractionId interaction_id, std::int64_t attempt_id);

}  // namespace vostrek::app_server::runs

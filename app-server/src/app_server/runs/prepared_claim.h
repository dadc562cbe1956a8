#pragma once
// The last step before a prepared run executes: the claim for execution
// ("submitted" to "running", guarded by the binding and the thread's
// harness configuration), then the activation of its graph token. A claim
// that does not take, or an activation that fails, revokes the capability;
// a failed activation of a run that may be recovered later (an invocation's
// result or an identified message) puts it back in "submitted" when the
// cause was transient.
#include <optional>

#include "app_server/records/product_records.h"
#include "app_server/runs/run_error.h"
#include "app_server/runs/run_road.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runtime {
struct PreparedInteraction;
}

namespace vostrek::app_server::runs {

// The claimed and activated run, ready to execute; none when nothing is to
// run now (its capability revoked, the interaction as another actor or the
// preservation left it); or the error, the capability revoked or its
// revocation's failure named in the text.
[[nodiscard]] async::Awaitable<RunResult<std::optional<runtime::PreparedInteraction>>>
claim_and_activate_prepared_interaction(const RunRoad& road, const product::Thread& thread,
                                        runtime::PreparedInteraction prepared, const product::Interaction& interaction,
                                        bool from_invocation, bool has_input_identity);

// The claim alone: true when the run moved to "running".
[[nodiscard]] async::Awaitable<product::ProductResult<bool>> claim_interaction_running(
    const product::ProductService& service, product::InteractionId id, std::string harness_configuration_name);

}  // namespace vostrek::app_server::runs

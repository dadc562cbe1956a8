#pragma once
// Makes one interaction of a thread ready to run: claims it (unsent to
// submitted), settles its model route and harness policy, gathers its
// working directory, permission profile, invocation source, durable input
// and personal presentation pin, has the graph server create (or take up)
// its interaction node without a capability, and binds that node and the
// execution receipts to the product row. It neither activates the
// capability nor starts the run.
//
// The result of an invocation and a message with an input identity are
// prepared idempotently on the graph server: a failure that leaves unclear
// whether the graph interaction exists keeps them "submitted" (Preserved)
// for a later recovery. A plain message has every failure reported.
//
// No lock is held; every write is a guarded write of the store's road, so
// concurrent preparations meet in the database.
#include <optional>
#include <string>
#include <variant>

#include "app_server/records/product_records.h"
#include "app_server/runs/run_error.h"
#include "app_server/runs/run_road.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

struct PreparationOutcome {
  // Bound to its prepared graph interaction; the capability is not active.
  struct Prepared {
    runtime::PreparedInteraction prepared;
    bool from_invocation = false;
    bool has_input_identity = false;
  };
  // Nothing prepared and nothing to recover.
  struct NotPreparable {};
  // Left "submitted" with whatever the graph server may hold for it.
  struct Preserved {};

  std::variant<Prepared, NotPreparable, Preserved> outcome;
};

// `already_claimed`: the caller moved the interaction out of "not_started"
// itself, so the claim is skipped.
[[nodiscard]] async::Awaitable<RunResult<PreparationOutcome>> prepare_interaction(
    const RunRoad& road, const product::Thread& thread, const product::Interaction& interaction, bool already_claimed);

// The preparation followed by the claim and activation; with `prepare_only`
// the prepared run is answered with its capability still inactive. None
// when the run does not go ahead now.
[[nodiscard]] async::Awaitable<RunResult<std::optional<runtime::PreparedInteraction>>> prepare_and_claim_interaction(
    const RunRoad& road, const product::Thread& thread, const product::Interaction& interaction, bool already_claimed,
    bool prepare_only);

// The thread's working directory: its saved folder, checked to still be
// the checkout it was, or a folder named by its id under the workspaces
// directory for a thread without project and saved folder.
[[nodiscard]] async::Awaitable<product::ProductResult<std::string>> thread_working_directory(
    const RunRoad& road, const product::Thread& thread);

// Sets the four receipts of a "submitted" message bound to `graph_node_id`
// that is neither an invocation's result nor carries submitted inputs.
// True when it changed the row.
[[nodiscard]] async::Awaitable<product::ProductResult<bool>> rebind_message_receipts(
    const product::ProductService& service, product::InteractionId id, const runtime::PreparedInteraction& prepared);

// JSON values equal member for member, an integer never equal to a
// fraction.
bool same_json_value(const nlohmann::json& left, const nlohmann::json& right);

}  // namespace vostrek::app_server::runs

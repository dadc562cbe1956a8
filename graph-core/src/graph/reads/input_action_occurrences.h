#pragma once
// Whether the place where an input action was shown is still an accepted
// occurrence that a destination conversation may answer, and whether the
// question is still open to an answer. Read-only; asked by the app server
// before it lets the user attach an answer to a new message.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/action.h"
#include "graph/model/ids.h"
#include "graph/model/input_action.h"

namespace vostrek::graph {

class GraphDatabase;

// The conversation that wants to use the answer.
struct InputDestination {
  std::optional<ProjectId> project;
  ThreadId thread;

  friend bool operator==(const InputDestination&, const InputDestination&) = default;
};

struct InputActionConsumerState {
  GraphAction action;
  // No live answer for the occurrence and no accepted invoke bound to it.
  bool composer_eligible = false;
  // No live answer, and no bound accepted invoke or one that can still be
  // called (reusable, or not called yet).
  bool editable = false;

  friend bool operator==(const InputActionConsumerState&, const InputActionConsumerState&) = default;
};

namespace reads {

// The accepted input action of the occurrence. Findings are reported under
// "attachments[0]".
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphAction>> canonical_input_action_occurrence(
    const GraphDatabase& database, InputDestination destination, PresentingInputOccurrence occurrence);

[[nodiscard]] boost::asio::awaitable<GraphResult<InputActionConsumerState>> canonical_input_action_consumer_state(
    const GraphDatabase& database, InputDestination destination, PresentingInputOccurrence occurrence);

// Validation paths moved under "attachments[0]" (a leading "occurrence"
// replaced); other errors unchanged.
GraphError first_attachment_error(GraphError error);

}  // namespace reads
}  // namespace vostrek::graph

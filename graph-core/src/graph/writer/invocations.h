#pragma once
// Child completions of invoke actions over the interaction's handle:
// durable invocations, found again by their key, and recursive
// completions, found again by their lease.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/invocation.h"
#include "graph/model/node.h"

namespace vostrek::graph {

class GraphWriter;

// Who calls an invoke action: the person using the application, through
// trusted control, or the agent of the completion that owns the action.
enum class InvocationActivator { human, agent };

// The child interaction of a durable invocation and the invocation itself.
struct PreparedInvocation {
  GraphNode node;
  GraphInvocation invocation;
};

namespace writer {

// A durable invocation of an invoke action under the caller's key: the
// first call creates the child interaction and its completion, a later
// one with the same call answers them again and writes nothing.
[[nodiscard]] boost::asio::awaitable<GraphResult<PreparedInvocation>> prepare_invocation(
    const GraphWriter& writer, std::optional<LayerId> presenting_layer, std::string invocation_key,
    std::vector<SubmittedInputDraft> submitted_inputs, ActionId action, InvocationActivator activator);

// The child interaction leased to one of this completion's invoke actions,
// without a durable record (the same action answers the same child).
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphNode>> prepare_recursive_completion(const GraphWriter& writer,
                                                                                          ActionId action);

// Validation "invocation_key_invalid" unless the key has 1 to 256 bytes
// and is not only Unicode white space.
[[nodiscard]] GraphResult<void> check_invocation_key(std::string_view key);

}  // namespace writer
}  // namespace vostrek::graph

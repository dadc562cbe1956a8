// The reads of how an interaction came to exist: its
// invocation, reservation, preparation and execution. Each is one read of
// the store; none writes.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"

namespace vostrek::app_server::product {

namespace {

namespace invocations = storage::sqlite::action_invocations;
using storage::StorageError;
using vostrek::sqlite::Session;

// One read of the store through `work` (Session& to
// std::expected<T, StorageError>), its failure carried as Storage. The
// store is taken by value so that the coroutine's frame keeps it.
template <class T, class Work>
boost::asio::awaitable<ProductResult<T>> read_of(storage::sqlite::SqliteProductStore store, Work work) {
  // T appears only in the return type, so callers have to spell it out, while Work is deduced from
  // the lambda. The awaited result is an expected that holds either T or the StorageError of the
  // read.
  auto done = co_await store.read<T>(std::move(work));
  // An empty optional, an empty vector or false is a successful answer here, not a failure, and
  // reaches the caller as such.
  co_return product_result(std::move(done));
}

}  // namespace

// Not a coroutine itself: it calls service.store() at once and hands back the awaitable of
// read_of, so `service` is not touched after the return. The id is captured by value because the
// lambda runs later, when this call's parameters are gone. The other readers below follow the same
// pattern.
boost::asio::awaitable<ProductResult<std::optional<storage::CompletionExecution>>> completion_execution(
    const ProductService& service, InteractionId interaction_id) {
  return read_of<std::optional<storage::CompletionExecution>>(service.store(), [interaction_id](Session& s) {
    return storage::sqlite::completion_executions::fetch_execution(s, interaction_id);
  });
}

boost::asio::awaitable<ProductResult<bool>> is_agent_invoked_child(const ProductService& service,
                                                                   InteractionId interaction_id) {
  return read_of<bool>(service.store(), [interaction_id](Session& s) {
    return invocations::is_agent_invoked_child_on(s, interaction_id);
  });
}

boost::asio::awaitable<ProductResult<std::optional<InvocationGraphSource>>> invocation_graph_source(
    const ProductService& service, InteractionId result_interaction_id) {
  // The return type is written out because the returns have different types (unexpected, nullopt,
  // InvocationGraphSource), from which a lambda cannot deduce one.
  auto read = [result_interaction_id](Session& s) -> std::expected<std::optional<InvocationGraphSource>, StorageError> {
    auto found = invocations::invocation_graph_source_on(s, result_interaction_id);
    // The outer expected is tested before the optional inside it, since `*found` on a failed read
    // would be undefined behaviour.
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    // Copies the two ids out of the storage answer into the product type: source_graph_node_id 7
    // with action_id 3 becomes {7, 3}.
    return InvocationGraphSource{.graph_node_id = (*found)->source_graph_node_id, .action_id = (*found)->action_id};
  };
  return read_of<std::optional<InvocationGraphSource>>(service.store(), std::move(read));
}

boost::asio::awaitable<ProductResult<std::optional<std::int64_t>>> invocation_presentation(
    const ProductService& service, InteractionId result_interaction_id) {
  // Two layers reach the caller: the outer one tells whether the read worked, the inner optional
  // whether there is a value. A stored 0 is still a value, so test the optional and not the
  // number.
  return read_of<std::optional<std::int64_t>>(service.store(), [result_interaction_id](Session& s) {
    return invocations::invocation_presentation_on(s, result_interaction_id);
  });
}

boost::asio::awaitable<ProductResult<std::optional<std::int64_t>>> prepared_invocation_node(
    const ProductService& service, InteractionId result_interaction_id) {
  return read_of<std::optional<std::int64_t>>(service.store(), [result_interaction_id](Session& s) {
    return invocations::prepared_invocation_node_on(s, result_interaction_id);
  });
}

boost::asio::awaitable<ProductResult<std::vector<SubmittedInputEvidence>>> submitted_input_evidence(
    const ProductService& service, InteractionId interaction_id) {
  return read_of<std::vector<SubmittedInputEvidence>>(service.store(), [interaction_id](Session& s) {
    return invocations::fetch_submitted_input_evidence(s, interaction_id);
  });
}

boost::asio::awaitable<ProductResult<bool>> user_invocation_preparation_rejected(const ProductService& service,
                                                                                 InteractionId result_interaction_id) {
  return read_of<bool>(service.store(), [result_interaction_id](Session& s) {
    return invocations::user_invocation_preparation_rejected_on(s, result_interaction_id);
  });
}

boost::asio::awaitable<ProductResult<std::optional<InvocationWithResult>>> get_action_invocation(
    const ProductService& service, InteractionId source_interaction_id, std::int64_t action_id) {
  // The source interaction and the action id are looked up together, and the invocation and its
  // result come back as one pair from one read.
  return read_of<std::optional<InvocationWithResult>>(service.store(), [source_interaction_id, action_id](Session& s) {
    return invocations::existing_for_action_scope(s, source_interaction_id, action_id);
  });
}

boost::asio::awaitable<ProductResult<std::optional<InvocationWithResult>>> user_invocation_reservation(
    const ProductService& service, InteractionId source_interaction_id, std::int64_t action_id,
    std::optional<std::string> invocation_key) {
  // The key is moved into the lambda, which owns it until the read runs. It is passed on
  // unchanged, so nullopt (no key given) stays different from an empty string.
  return read_of<std::optional<InvocationWithResult>>(
      service.store(), [source_interaction_id, action_id, key = std::move(invocation_key)](Session& s) {
        return invocations::user_invocation_reservation_on(s, source_interaction_id, action_id, key);
      });
}

}  // namespace vostrek::app_server::product

// The product service's reads of how an interaction came to exist: its
// invocation, reservation, preparation and execution. Each is one read of
// the store; none writes.
#include <utility>

#include "app_server/product/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/storage/sqlite/action_invocations.h"
#include "app_server/storage/sqlite/completion_executions.h"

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
  // The frame suspends here until the store has run `work`. `T` is spelled out because the store's
  // answer type is chosen by the caller, not deduced from the closure.
  auto done = co_await store.read<T>(std::move(work));
  if (!done) co_return std::unexpected(ProductError::storage(std::move(done.error())));
  // Success only means that the read ran. When `T` is an optional, a record that does not exist
  // comes back as a success holding an empty optional, so callers test twice: first the result,
  // then the value.
  co_return std::move(*done);
}

}  // namespace

// Like the other reads below, this is a plain function and not a coroutine: it copies `store_`
// into the awaitable and returns it. The read starts when the awaitable is awaited, and nothing in
// it points back to this service.
boost::asio::awaitable<ProductResult<std::optional<storage::CompletionExecution>>> ProductService::completion_execution(
    InteractionId interaction_id) const {
  // The id is captured by value because the closure runs after this function has returned; a
  // reference to the parameter would dangle.
  return read_of<std::optional<storage::CompletionExecution>>(store_, [interaction_id](Session& s) {
    return storage::sqlite::completion_executions::fetch_execution(s, interaction_id);
  });
}

// The result tests true whenever the read succeeded, even if the answer is false, so a caller must
// look at the contained bool and not only at the result.
boost::asio::awaitable<ProductResult<bool>> ProductService::is_agent_invoked_child(InteractionId interaction_id) const {
  return read_of<bool>(
      store_, [interaction_id](Session& s) { return invocations::is_agent_invoked_child_on(s, interaction_id); });
}

boost::asio::awaitable<ProductResult<std::optional<InvocationGraphSource>>> ProductService::invocation_graph_source(
    InteractionId result_interaction_id) const {
  // The return type is written out because the three returns below have different types, from
  // which the lambda could not deduce one.
  auto read = [result_interaction_id](Session& s) -> std::expected<std::optional<InvocationGraphSource>, StorageError> {
    auto found = invocations::invocation_graph_source_on(s, result_interaction_id);
    if (!found) return std::unexpected(std::move(found.error()));
    // The read succeeded and found no invocation, which is an answer and not a failure. The test
    // must follow the one above, since `*found` has no value to look at after a failed read.
    if (!*found) return std::nullopt;
    return InvocationGraphSource{.graph_node_id = (*found)->source_graph_node_id, .action_id = (*found)->action_id};
  };
  return read_of<std::optional<InvocationGraphSource>>(store_, std::move(read));
}

// The answer is optional, so a stored 0 stays distinct from no value at all.
boost::asio::awaitable<ProductResult<std::optional<std::int64_t>>> ProductService::invocation_presentation(
    InteractionId result_interaction_id) const {
  return read_of<std::optional<std::int64_t>>(store_, [result_interaction_id](Session& s) {
    return invocations::invocation_presentation_on(s, result_interaction_id);
  });
}

boost::asio::awaitable<ProductResult<std::optional<std::int64_t>>> ProductService::prepared_invocation_node(
    InteractionId result_interaction_id) const {
  return read_of<std::optional<std::int64_t>>(store_, [result_interaction_id](Session& s) {
    return invocations::prepared_invocation_node_on(s, result_interaction_id);
  });
}

boost::asio::awaitable<ProductResult<std::vector<SubmittedInputEvidence>>> ProductService::submitted_input_evidence(
    InteractionId interaction_id) const {
  return read_of<std::vector<SubmittedInputEvidence>>(
      store_, [interaction_id](Session& s) { return invocations::fetch_submitted_input_evidence(s, interaction_id); });
}

boost::asio::awaitable<ProductResult<bool>> ProductService::user_invocation_preparation_rejected(
    InteractionId result_interaction_id) const {
  return read_of<bool>(store_, [result_interaction_id](Session& s) {
    return invocations::user_invocation_preparation_rejected_on(s, result_interaction_id);
  });
}

// The lookup goes from the source side, by the pair of interaction and action; the reads above
// that take a result interaction go the other way.
boost::asio::awaitable<ProductResult<std::optional<InvocationWithResult>>> ProductService::get_action_invocation(
    InteractionId source_interaction_id, std::int64_t action_id) const {
  return read_of<std::optional<InvocationWithResult>>(store_, [source_interaction_id, action_id](Session& s) {
    return invocations::existing_for_action_scope(s, source_interaction_id, action_id);
  });
}

boost::asio::awaitable<ProductResult<std::optional<InvocationWithResult>>> ProductService::user_invocation_reservation(
    InteractionId source_interaction_id, std::int64_t action_id, std::optional<std::string> invocation_key) const {
  // The key is moved into the closure, which then owns the text for as long as the read needs it.
  // The closure is not mutable, so the key is const inside and is passed on without being used up.
  return read_of<std::optional<InvocationWithResult>>(
      store_, [source_interaction_id, action_id, key = std::move(invocation_key)](Session& s) {
        return invocations::user_invocation_reservation_on(s, source_interaction_id, action_id, key);
      });
}

}  // namespace vostrek::app_server::product

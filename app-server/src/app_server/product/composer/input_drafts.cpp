/*
 * Turns an answer to an input action into a stored attachment of a thread's draft, and takes such
 * an attachment off again. A commit goes from the thread lookup to the graph server, whose copy of
 * the action decides whether the answer fits, and only then to the store. A detach trusts the
 * occurrence it is given and goes straight to the store, which applies the expected revision in
 * both cases. Each public function hands over to a coroutine that owns copies of its arguments,
 * and no state is kept here between calls.
 */
#include "app_server/product/composer/input_drafts.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/input_drafts.h"
#include "graph/model/action.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::product {

namespace composer_input_drafts_detail {

namespace inputs = storage::sqlite::input_drafts;

// Zero passes and -1 is refused. Only the sign is judged here; whether the number matches the
// stored draft is left to the store's own write.
ProductResult<void> revision_at_least_zero(std::int64_t expected_revision) {
  if (expected_revision < 0) {
    return std::unexpected(ProductError::invalid_input("expectedRevision must be zero or a positive integer"));
  }
  return {};
}

// The service and the client are taken by value so that the coroutine's
// frame keeps them.
boost::asio::awaitable<ProductResult<ActionInputDraft>> commit_in(ProductService service,
                                                                  runtime::RuntimeClient runtime, ThreadId thread_id,
                                                                  graph::PresentingInputOccurrence occurrence,
                                                                  ActionInputValue value,
                                                                  std::int64_t expected_revision) {
  // The lookup comes first because the graph request needs the thread's project, and a thread that
  // is not visible ends the commit before any request is sent.
  auto thread = co_await visible_thread(service, thread_id);
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  std::optional<graph::ProjectId> project;
  if (thread->project_id) project = graph::ProjectId::unchecked(*thread->project_id);
  auto asking =
      runtime::canonical_input_action_occurrence(runtime, project, graph::ThreadId::unchecked(thread_id), occurrence);
  VOSTREK_CO_TRY(action, std::move(asking), ProductError::from);
  // After the graph call: a graph refusal is the answer even then.
  if (auto checked = revision_at_least_zero(expected_revision); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // The graph server matched the interaction node and the layer.
  if (action->id != occurrence.action_id || action->kind != graph::ActionKind::input ||
      action->state != graph::RecordState::accepted) {
    co_return std::unexpected(
        ProductError::invalid_input("the canonical action does not match this accepted input occurrence"));
  }
  // The question is dereferenced by the value check and moved from when the attachment is built,
  // so an action without one must stop here.
  if (!action->question) {
    co_return std::unexpected(ProductError::invalid_input("the accepted input action has no control payload"));
  }
  // The value is checked while it is still as sent; it is moved and its keys sorted only once it
  // has passed.
  if (auto valid = validate_action_input_value(*action->question, value); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // The attachment pairs the caller's occurrence and value with the graph server's source node and
  // question, so what is stored does not rest on the caller's account of the action. The time and
  // the draft revision stay blank here; the caller gets the draft that the store's commit returns,
  // not this record.
  ActionInputAttachment attachment{.thread_id = thread_id,
                                   .occurrence = occurrence,
                                   .source_node_id = action->source_node_id.value(),
                                   .action = std::move(*action->question),
                                   .value = normalized_input_value(std::move(value)),
                                   .committed_at = {},
                                   .draft_revision = 0};
  auto draft = co_await inputs::commit_action_input_attachment(service.store(), thread_id, expected_revision,
                                                               std::move(attachment));
  if (!draft) co_return std::unexpected(ProductError::from(std::move(draft.error())));
  co_return std::move(*draft);
}

boost::asio::awaitable<ProductResult<ActionInputDraft>> detach_in(ProductService service, ThreadId thread_id,
                                                                  graph::PresentingInputOccurrence occurrence,
                                                                  std::int64_t expected_revision) {
  // With no graph call to wait for, the sign is checked before anything else, so a negative
  // revision never reaches the store.
  if (auto checked = revision_at_least_zero(expected_revision); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto draft =
      co_await inputs::detach_action_input_attachment(service.store(), thread_id, occurrence, expected_revision);
  if (!draft) co_return std::unexpected(ProductError::from(std::move(draft.error())));
  co_return std::move(*draft);
}

}  // namespace composer_input_drafts_detail

using namespace composer_input_drafts_detail;

// Sorting makes two selections of the same keys equal whatever order they were picked in: {"b",
// "a", "B"} becomes {"B", "a", "b"}. Repeated keys are kept, and a value that is not a selection
// passes through unchanged.
ActionInputValue normalized_input_value(ActionInputValue value) {
  if (auto* selected = std::get_if<ActionInputValue::Selected>(&value.value)) {
    // std::string compares as unsigned bytes, a prefix first.
    std::sort(selected->selected_keys.begin(), selected->selected_keys.end());
  }
  return value;
}

// This is a plain function, not a coroutine: the service and the client are copied into the inner
// coroutine's frame during the call itself, so the returned awaitable does not depend on the
// caller's references.
async::Awaitable<ProductResult<ActionInputDraft>> commit_action_input(
    const ProductService& service, const runtime::RuntimeClient& runtime, ThreadId thread_id,
    graph::PresentingInputOccurrence occurrence, ActionInputValue value, std::int64_t expected_revision) {
  return commit_in(service, runtime, thread_id, occurrence, std::move(value), expected_revision);
}

async::Awaitable<ProductResult<ActionInputDraft>> detach_action_input(const ProductService& service, ThreadId thread_id,
                                                                      graph::PresentingInputOccurrence occurrence,
                                                                      std::int64_t expected_revision) {
  return detach_in(service, thread_id, occurrence, expected_revision);
}

}  // namespace vostrek::app_server::product

#pragma once
// Committing an answer into a thread's action-input draft and detaching
// one. A commit first asks the graph server for the canonical action at
// the occurrence (it must still be editable there), checks the answer
// against that action's question, and stores it in one write of the store;
// a detach needs no graph request. Both answer the draft as read after
// their commit.
//
//   auto draft = co_await product::commit_action_input(service, runtime, thread_id, occurrence, value, revision);
//   if (!draft) co_return api::ApiError::from(draft.error()).response();
#include <cstdint>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/interaction_input.h"
#include "graph/model/input_action.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

// The value as it is stored: a text exactly as sent, selected keys sorted
// by their bytes.
ActionInputValue normalized_input_value(ActionInputValue value);

// In order: the visible thread (NotFound "thread <id>"), the graph
// server's canonical action (its refusal passes as Runtime), the expected
// revision (InvalidInput "expectedRevision must be zero or a positive
// integer"), the action's id, kind and state, its question, the value
// against the question, then the store's commit (its revision conflict,
// a missing or imported thread) and the draft read after it.
async::Awaitable<ProductResult<ActionInputDraft>> commit_action_input(
    const ProductService& service, const runtime::RuntimeClient& runtime, ThreadId thread_id,
    graph::PresentingInputOccurrence occurrence, ActionInputValue value, std::int64_t expected_revision);

// The store's detach at the expected revision and the draft read after it.
async::Awaitable<ProductResult<ActionInputDraft>> detach_action_input(const ProductService& service, ThreadId thread_id,
                                                                      graph::PresentingInputOccurrence occurrence,
                                                                      std::int64_t expected_revision);

}  // namespace vostrek::app_server::product

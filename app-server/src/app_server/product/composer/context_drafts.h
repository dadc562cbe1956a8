#pragma once
// The composer's node-context drafts as the routes see them: the list of a
// visible thread, a save, a discard, and the edit and dismissal of a
// pending confirmation. Each checks what the store cannot (ids, revisions,
// the snapshot, an imported thread) and then makes one call of the store's
// context-draft module; every refusal of the store comes back as Storage.
//
//   auto saved = co_await product::save_node_context_draft(service, std::move(save));
//   if (!saved) co_return api::ApiError::from(saved.error()).response();
//
// The confirmation itself is NodeContextDraftConfirmationService's
// (interactions/context_confirmation.h): it asks the graph server first.
#include <cstdint>
#include <string>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/storage/sqlite/context_drafts.h"

namespace vostrek::app_server::product {

class ProductService;

using storage::sqlite::context_drafts::NodeContextDraftSave;
using storage::sqlite::context_drafts::NodeContextDraftState;

// The drafts and pending confirmations of a visible thread, read in one
// snapshot; NotFound "thread <id>" when it is not visible.
async::Awaitable<ProductResult<NodeContextDraftState>> node_context_draft_state(const ProductService& service,
                                                                                ThreadId thread_id);

// Trims the draft id and checks, in order: its length and NUL bytes, the
// expected revision, the target ids, the snapshot's id and state, its four
// texts, an imported thread; then the store's save.
async::Awaitable<ProductResult<storage::sqlite::context_drafts::NodeContextDraft>> save_node_context_draft(
    const ProductService& service, NodeContextDraftSave save);

// True when the draft is (or already was) discarded; false when the thread
// knows no draft or resolution of the trimmed id.
async::Awaitable<ProductResult<bool>> discard_node_context_draft(const ProductService& service, ThreadId thread_id,
                                                                 std::string draft_id, std::int64_t expected_revision);

// The pending confirmation with its trimmed annotation, one composer
// revision later.
async::Awaitable<ProductResult<storage::sqlite::context_drafts::NodeContextDraftConfirmation>>
update_node_context_confirmation(const ProductService& service, ThreadId thread_id, std::string draft_id,
                                 std::int64_t expected_revision, std::string annotation);

// True when the pending confirmation at that composer revision was
// dismissed; false when there was none.
async::Awaitable<ProductResult<bool>> dismiss_node_context_confirmation(const ProductService& service,
                                                                        ThreadId thread_id, std::string draft_id,
                                                                        std::int64_t expected_revision);

}  // namespace vostrek::app_server::product

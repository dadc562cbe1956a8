/*
 * Reads and changes the node-context drafts of a thread and their pending confirmations. The
 * public functions at the end only hand the store and their arguments to the coroutines above
 * them. Those check the input first, then call the storage layer and translate its errors, so
 * input refused by a check causes no write. Changes to an existing draft or confirmation carry an
 * expected revision, which is only tested for being positive here and then passed on to the store.
 */
#include "app_server/product/composer/context_drafts.h"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::product {

namespace composer_context_drafts_detail {

namespace drafts = storage::sqlite::context_drafts;
using drafts::NodeContextDraft;
using drafts::NodeContextDraftConfirmation;
using storage::StorageError;
using vostrek::sqlite::Session;

constexpr std::size_t draft_id_limit = 128;

// Keeps 0 and negative numbers away from the store; 1 is the lowest revision accepted.
ProductResult<void> positive_revision(std::int64_t expected_revision) {
  if (expected_revision < 1) {
    return std::unexpected(ProductError::invalid_input("expectedRevision must be a positive integer"));
  }
  return {};
}

// The stored id of a save: trimmed, at most 128 bytes, no NUL (the column
// keeps any byte; the composer's ids are ordinary text).
ProductResult<std::string> saved_draft_id(std::string_view draft_id) {
  auto trimmed = required(draft_id, "draftId");
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  // The size is taken after trimming and counts bytes. An id of 126 bytes with two spaces on each
  // side passes, while 65 characters of two bytes each make 130 and are refused. The NUL is
  // searched for separately because a std::string can hold one in its middle.
  if (trimmed->size() > draft_id_limit || trimmed->find('\0') != std::string::npos) {
    return std::unexpected(ProductError::invalid_input("draftId must contain between 1 and 128 ordinary characters"));
  }
  return trimmed;
}

// Expects the draft id to have been handled by saved_draft_id already. The checks run from the
// revision to the texts, and the first failure is the answer.
ProductResult<void> check_save(const NodeContextDraftSave& save) {
  // A save without an expected revision is let through, and its meaning is left to the store.
  if (save.expected_revision) {
    if (auto positive = positive_revision(*save.expected_revision); !positive) return positive;
  }
  if (save.target_node_id < 1 || save.source_interaction_node_id < 1 || save.source_layer_id < 1) {
    return std::unexpected(ProductError::invalid_input("node-context draft target IDs must be positive"));
  }
  // The save carries the target twice, as an id and as a snapshot of the node. Both must name the
  // same node, or the draft would show one node and point to another: target id 7 with a snapshot
  // of node 8 is refused.
  if (save.target_node.id.value() != save.target_node_id || save.target_node.state != graph::RecordState::accepted) {
    return std::unexpected(
        ProductError::invalid_input("node-context draft snapshots must match an accepted target node"));
  }
  // The pairs hold pointers, so no text is copied. Only the success of required is used and its
  // trimmed result is dropped, so the snapshot is saved with its texts as they were sent.
  for (auto [text, name] :
       {std::pair{&save.target_node.kind, "targetNode.kind"}, std::pair{&save.target_node.icon, "targetNode.icon"},
        std::pair{&save.target_node.title, "targetNode.title"},
        std::pair{&save.target_node.detail, "targetNode.detail"}}) {
    if (auto present = required(*text, name); !present) return std::unexpected(std::move(present.error()));
  }
  return {};
}

template <class T>
ProductResult<T> from_store(std::expected<T, StorageError> result) {
  if (!result) return std::unexpected(ProductError::from(std::move(result.error())));
  return std::move(*result);
}

// The store is taken by value so that the coroutine's frame keeps it.
boost::asio::awaitable<ProductResult<NodeContextDraftState>> state_of(storage::sqlite::SqliteProductStore store,
                                                                      ThreadId thread_id) {
  using Read = std::optional<NodeContextDraftState>;
  // The thread lookup and the draft read share one store job and one session. An absent thread is
  // returned as an empty optional, because the job can only fail with a StorageError and NotFound
  // belongs to the product layer.
  auto work = [thread_id](Session& session) -> std::expected<Read, StorageError> {
    auto thread = storage::sqlite::threads::fetch_thread(session, thread_id);
    if (!thread) return std::unexpected(std::move(thread.error()));
    if (!*thread) return Read{};
    auto state = drafts::node_context_draft_state_on(session, thread_id);
    if (!state) return std::unexpected(std::move(state.error()));
    return Read(std::move(*state));
  };
  auto read = co_await store.read<Read>(std::move(work));
  // Three outcomes are separated in order: a failed read, a thread that was not found, and the
  // state. The double dereference at the end depends on both tests.
  if (!read) co_return std::unexpected(ProductError::from(std::move(read.error())));
  if (!*read) co_return std::unexpected(ProductError::not_found("thread " + std::to_string(thread_id)));
  co_return std::move(**read);
}

boost::asio::awaitable<ProductResult<NodeContextDraft>> save_in(storage::sqlite::SqliteProductStore store,
                                                                NodeContextDraftSave save) {
  auto id = saved_draft_id(save.draft_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The trimmed id must replace the submitted one before the save is moved to the store; otherwise
  // the same id with stray spaces would be stored as a different draft.
  save.draft_id = std::move(*id);
  if (auto checked = check_save(save); !checked) co_return std::unexpected(std::move(checked.error()));
  // Copied out so that the job below captures a plain value and not the save, which is moved away
  // later.
  const ThreadId thread_id = save.thread_id;
  auto is_imported = [thread_id](Session& session) {
    return storage::sqlite::threads::thread_is_imported(session, thread_id);
  };
  auto imported = co_await store.read<bool>(std::move(is_imported));
  if (!imported) co_return std::unexpected(ProductError::from(std::move(imported.error())));
  // An imported conversation takes no new draft, however valid the input is. This is asked after
  // the input checks, so a malformed save is refused without a read.
  if (*imported) co_return std::unexpected(ProductError::invalid_input("imported conversations are immutable"));
  co_return from_store(co_await drafts::save_node_context_draft(store, std::move(save)));
}

// The id goes through required only; the length and NUL limits of saved_draft_id apply to saving.
// The bool of the store is passed on unchanged, so a false is a successful answer and not an
// error.
boost::asio::awaitable<ProductResult<bool>> discard_in(storage::sqlite::SqliteProductStore store, ThreadId thread_id,
                                                       std::string draft_id, std::int64_t expected_revision) {
  auto id = required(draft_id, "draftId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (auto positive = positive_revision(expected_revision); !positive) {
    co_return std::unexpected(std::move(positive.error()));
  }
  co_return from_store(
      co_await drafts::discard_node_context_draft(store, thread_id, std::move(*id), expected_revision));
}

// Id, revision and annotation are checked in this order, so a request with several faults is told
// only the first. The annotation is handed on in the form required returns, not as it was sent.
boost::asio::awaitable<ProductResult<NodeContextDraftConfirmation>> update_in(storage::sqlite::SqliteProductStore store,
                                                                              ThreadId thread_id, std::string draft_id,
                                                                              std::int64_t expected_revision,
                                                                              std::string annotation) {
  auto id = required(draft_id, "draftId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (auto positive = positive_revision(expected_revision); !positive) {
    co_return std::unexpected(std::move(positive.error()));
  }
  auto trimmed = required(annotation, "annotation");
  if (!trimmed) co_return std::unexpected(std::move(trimmed.error()));
  co_return from_store(co_await drafts::update_pending_node_context_confirmation(
      store, thread_id, std::move(*id), expected_revision, std::move(*trimmed)));
}

// Takes the same path as discard_in but acts on the pending confirmation, not on the draft.
boost::asio::awaitable<ProductResult<bool>> dismiss_in(storage::sqlite::SqliteProductStore store, ThreadId thread_id,
                                                       std::string draft_id, std::int64_t expected_revision) {
  auto id = required(draft_id, "draftId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (auto positive = positive_revision(expected_revision); !positive) {
    co_return std::unexpected(std::move(positive.error()));
  }
  co_return from_store(
      co_await drafts::dismiss_pending_node_context_confirmation(store, thread_id, std::move(*id), expected_revision));
}

}  // namespace composer_context_drafts_detail

using namespace composer_context_drafts_detail;

// Like the functions below, this is not a coroutine itself: service.store() is evaluated at the
// call, so the returned awaitable holds no reference to the service.
async::Awaitable<ProductResult<NodeContextDraftState>> node_context_draft_state(const ProductService& service,
                                                                                ThreadId thread_id) {
  return state_of(service.store(), thread_id);
}

// The save is moved into the coroutine's own parameter, where save_in can rewrite its draft id
// without touching the caller's object.
async::Awaitable<ProductResult<NodeContextDraft>> save_node_context_draft(const ProductService& service,
                                                                          NodeContextDraftSave save) {
  return save_in(service.store(), std::move(save));
}

async::Awaitable<ProductResult<bool>> discard_node_context_draft(const ProductService& service, ThreadId thread_id,
                                                                 std::string draft_id, std::int64_t expected_revision) {
  return discard_in(service.store(), thread_id, std::move(draft_id), expected_revision);
}

async::Awaitable<ProductResult<NodeContextDraftConfirmation>> update_node_context_confirmation(
    const ProductService& service, ThreadId thread_id, std::string draft_id, std::int64_t expected_revision,
    std::string annotation) {
  return update_in(service.store(), thread_id, std::move(draft_id), expected_revision, std::move(annotation));
}

// The arguments are unchecked at this point; refusals appear when the returned awaitable is
// awaited.
async::Awaitable<ProductResult<bool>> dismiss_node_context_confirmation(const ProductService& service,
                                                                        ThreadId thread_id, std::string draft_id,
                                                                        std::int64_t expected_revision) {
  return dismiss_in(service.store(), thread_id, std::move(draft_id), expected_revision);
}

}  // namespace vostrek::app_server::product

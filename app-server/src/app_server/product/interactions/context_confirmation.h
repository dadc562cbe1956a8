#pragma once
// Confirming a node-context draft for the next message. Before anything is
// written the graph server must vouch that the occurrence the draft points
// at is still the canonical, accepted one and that the node still looks as
// the draft's snapshot says; only then is the draft moved into its
// confirmed resolution, in one write of the store. The reads and the graph
// call hold no database lock: the write checks the resolution, the
// revision and the other confirmations again.
//
//   NodeContextDraftConfirmationService service(state.runtime_client, *state.product);
//   auto confirmed = co_await service.confirm(thread_id, draft_id, expected_revision);
//
// Any way the graph call fails is the target-unavailable conflict, never
// the call's own words.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app_server/product/product_error.h"
#include "app_server/product/service.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/context_drafts.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {

using storage::sqlite::context_drafts::NodeContextDraft;
using storage::sqlite::context_drafts::NodeContextDraftConfirmation;

// The thread id is taken as given; routes refuse a non-positive one first.
//
// The open draft of the thread with the trimmed id: InvalidInput
// "draftId must be a non-empty string" for an empty one, NotFound
// "node-context draft <id>" without a row, Storage for a row that cannot
// be read.
async::Awaitable<ProductResult<NodeContextDraft>> node_context_draft(const ProductService& service, ThreadId thread_id,
                                                                     std::string draft_id);
// The store step of a confirmation, once the graph server has vouched for
// the occurrence (NodeContextDraftConfirmationService::confirm): checks
// the id, the revision and the draft's text again, then writes the
// confirmation in one write of the store. A draft gone because a confirm
// of the same revision landed first answers that confirmation.
async::Awaitable<ProductResult<NodeContextDraftConfirmation>> confirm_node_context_draft(
    const ProductService& service, ThreadId thread_id, std::string draft_id, std::int64_t expected_revision);

// The answer a caller gives for TargetUnavailable: 409 with this code and
// sentence.
inline constexpr std::string_view context_draft_target_unavailable_code = "context_draft_target_unavailable";
inline constexpr std::string_view context_draft_target_unavailable_message =
    "The saved node occurrence is no longer available. The draft was preserved.";

class [[nodiscard]] NodeContextDraftConfirmationError {
 public:
  enum class Kind { product, target_unavailable };

  struct Product {
    ProductError error;
  };
  // The draft, its source interaction or its occurrence on the graph is no
  // longer there as the draft saw it; the draft is kept.
  struct TargetUnavailable {};

  using Variant = std::variant<Product, TargetUnavailable>;

  static NodeContextDraftConfirmationError product(ProductError error) {
    return NodeContextDraftConfirmationError(Product{std::move(error)});
  }
  static NodeContextDraftConfirmationError target_unavailable() {
    return NodeContextDraftConfirmationError(TargetUnavailable{});
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

 private:
  explicit NodeContextDraftConfirmationError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <class T>
using ConfirmationResult = std::expected<T, NodeContextDraftConfirmationError>;

class NodeContextDraftConfirmationService {
 public:
  // `runtime` is none when the app server runs without its runtime options;
  // every confirmation that is not a replay then finds its target
  // unavailable. Copies are cheap.
  NodeContextDraftConfirmationService(std::optional<runtime::RuntimeClient> runtime, ProductService product)
      : runtime_(std::move(runtime)), product_(std::move(product)) {}

  // In order, the first failing step ending it: the trimmed id (InvalidInput
  // "draftId must be a non-empty string"), the revision (InvalidInput
  // "expectedRevision must be a positive integer"), an open resolution of
  // the id (the same confirmation again, or its ContextDraftConflict), the
  // runtime client, the draft (missing: TargetUnavailable), its text
  // (InvalidInput "An annotation is required before this draft can be
  // confirmed."), the interaction of its source node in the same thread
  // with positive target ids (else TargetUnavailable, as for a failed
  // read), the
  // graph server's canonical occurrence equal to the snapshot, and the
  // store's write.
  async::Awaitable<ConfirmationResult<NodeContextDraftConfirmation>> confirm(ThreadId thread_id, std::string draft_id,
                                                                             std::int64_t expected_revision) const;

  const ProductService& product() const noexcept { return product_; }

 private:
  std::optional<runtime::RuntimeClient> runtime_;
  ProductService product_;
};

}  // namespace vostrek::app_server::product

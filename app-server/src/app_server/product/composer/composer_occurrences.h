#pragma once
// Which committed answers of a thread's composer may still be sent: the
// graph server is asked, one answer after another, whether the occurrence
// each answers is still open to the composer in that thread. The draft
// routes mark their answers with it; a send takes only these.
//
//   auto eligible = co_await product::composer_occurrences(service, runtime, draft);
//   if (!eligible) ...  // the runtime is missing, the thread unreadable, or one request failed
//
// It only reads and has no time limit of its own: a caller that needs one
// cuts it off at its deadline.
#include <expected>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/interaction_input.h"
#include "app_server/records/product_records.h"
#include "graph/model/input_action.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

// The answer when answers wait to be checked and no graph server is
// configured: 500 with this sentence and no code.
inline constexpr std::string_view input_scope_runtime_unavailable_message =
    "graph runtime is unavailable for input scope validation";

// A refusal of `composer_occurrences`: the product layer's own (the
// thread's read, a graph request carried as Runtime), or no runtime.
class [[nodiscard]] ComposerOccurrencesError {
 public:
  struct RuntimeUnavailable {
    friend bool operator==(RuntimeUnavailable, RuntimeUnavailable) = default;
  };
  using Variant = std::variant<ProductError, RuntimeUnavailable>;

  static ComposerOccurrencesError product(ProductError error) { return ComposerOccurrencesError(std::move(error)); }
  static ComposerOccurrencesError runtime_unavailable() { return ComposerOccurrencesError(RuntimeUnavailable{}); }

  const Variant& value() const { return value_; }
  const ProductError* product_error() const { return std::get_if<ProductError>(&value_); }
  bool runtime_missing() const { return std::holds_alternative<RuntimeUnavailable>(value_); }

 private:
  explicit ComposerOccurrencesError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

// The occurrences of the draft's answers whose consumer state the graph
// server reports "composerEligible", in the draft's order. A draft without
// answers is the empty list at once, without a runtime or a read. Else,
// without `runtime`: RuntimeUnavailable; the thread's read (NotFound
// "thread <id>" for one that is not a visible conversation); then one
// canonical consumer-state request per answer, in order, sent for the
// thread and its project; the first failure ends the call (Runtime) and
// nothing of the list is returned.
async::Awaitable<std::expected<std::vector<graph::PresentingInputOccurrence>, ComposerOccurrencesError>>
composer_occurrences(const ProductService& service, const runtime::RuntimeClient* runtime,
                     const ActionInputDraft& draft);
// The same for the draft of a visible thread its caller already read: the
// requests go for `thread` and its project, with no read of the thread.
async::Awaitable<std::expected<std::vector<graph::PresentingInputOccurrence>, ComposerOccurrencesError>>
composer_occurrences(const runtime::RuntimeClient* runtime, const Thread& thread, const ActionInputDraft& draft);

}  // namespace vostrek::app_server::product

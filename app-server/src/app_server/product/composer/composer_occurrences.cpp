/*
 * Filters a draft's answers down to those the graph server still reports as open, asking once per
 * answer; one entry point first reads the thread, the other takes a row already read, and both end
 * in the same loop.
 */
#include "app_server/product/composer/composer_occurrences.h"

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/threads/thread_detail.h"
#include "app_server/runtime/graph/control_reads.h"

namespace vostrek::app_server::product {

async::Awaitable<std::expected<std::vector<graph::PresentingInputOccurrence>, ComposerOccurrencesError>>
composer_occurrences(const ProductService& service, const runtime::RuntimeClient* runtime,
                     const ActionInputDraft& draft) {
  using Error = ComposerOccurrencesError;
  // The overload below repeats both guards because it can be called directly; here they also spare
  // the thread read.
  if (draft.attachments.empty()) co_return std::vector<graph::PresentingInputOccurrence>();
  if (runtime == nullptr) co_return std::unexpected(Error::runtime_unavailable());
  auto thread_row = co_await visible_thread(service, draft.thread_id);
  if (!thread_row) co_return std::unexpected(Error::product(std::move(thread_row.error())));
  co_return co_await composer_occurrences(runtime, *thread_row, draft);
}

async::Awaitable<std::expected<std::vector<graph::PresentingInputOccurrence>, ComposerOccurrencesError>>
composer_occurrences(const runtime::RuntimeClient* runtime, const Thread& thread_row, const ActionInputDraft& draft) {
  using Error = ComposerOccurrencesError;
  std::vector<graph::PresentingInputOccurrence> eligible;
  if (draft.attachments.empty()) co_return eligible;
  if (runtime == nullptr) co_return std::unexpected(Error::runtime_unavailable());
  std::optional<graph::ProjectId> project;
  if (thread_row.project_id) project = graph::ProjectId::unchecked(*thread_row.project_id);
  // The thread id comes from the draft but the project from the row, so both arguments must
  // describe the same thread.
  const auto thread = graph::ThreadId::unchecked(draft.thread_id);
  // One after another: the graph server is asked in the draft's order and
  // the first refusal is the answer.
  for (const auto& attachment : draft.attachments) {
    auto asking = runtime::canonical_input_action_consumer_state(*runtime, project, thread, attachment.occurrence);
    // An awaitable is move-only and must be awaited as an rvalue.
    auto state = co_await std::move(asking);
    if (!state) co_return std::unexpected(Error::product(ProductError::from(std::move(state.error()))));
    // A closed answer is skipped without an error: of three answers with the second closed, the
    // first and third are returned.
    if (state->composer_eligible) eligible.push_back(attachment.occurrence);
  }
  co_return eligible;
}

}  // namespace vostrek::app_server::product

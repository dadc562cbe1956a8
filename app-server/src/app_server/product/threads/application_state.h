#pragma once
// The application state, the desktop interface's main read: every project,
// the thread list, and for the selected thread its interactions,
// invocations, approvals, conversation compatibility, draft revision and a
// page of current projections, with the imported threads' invocation
// history and the capability switches. It writes nothing itself; only the
// settlements that the output refresh starts change the store.
//
//   auto state = co_await product::compose_application_state(service, runtime, query, annotations, in_thread);
//   if (!state) co_return api::ApiError::from(state.error()).response();
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/product/threads/application_state_records.h"
#include "app_server/product/threads/read_projections.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

// What is asked for: every member optional.
struct ApplicationStateQuery {
  std::optional<std::int64_t> thread_id;                          // "threadId"
  std::optional<std::uint64_t> current_projection_after;          // "currentProjectionAfter"; absent is 0
  std::optional<std::int64_t> current_projection_completion_id;   // "currentProjectionCompletionId"
  std::optional<std::int64_t> current_projection_interaction_id;  // "currentProjectionInteractionId"

  friend bool operator==(const ApplicationStateQuery&, const ApplicationStateQuery&) = default;
};

// How many completions the current-projection page asks about, and the
// page's limit.
inline constexpr std::size_t state_projection_completions = 200;
inline constexpr std::uint32_t state_projection_limit = 500;

// The projects, the thread list with the selected thread marked, the
// selected thread's interactions, invocations and approvals (one read
// transaction of the store) and the capability flags. The requested
// thread is selected when it is visible (archived or not); otherwise the
// most recently updated thread, or none.
async::Awaitable<ProductResult<ApplicationState>> load_state(const ProductService& service,
                                                             std::optional<ThreadId> requested);

// The whole answer, its thread id already checked positive. `runtime` is
// none without the runtime options; `annotations` is whether the request
// carries an annotation session. The process's running child providers are
// asked at the assembly (a thread where one runs has its archive blocked)
// and for each agent-invoked invocation ("providerRunning"); a quarantined
// interaction is settled with `settle` before it is shown. A failed read
// fails the whole answer.
async::Awaitable<ProductResult<ApplicationStateResponse>> compose_application_state(
    const ProductService& service, const runtime::RuntimeClient* runtime, ApplicationStateQuery query, bool annotations,
    ChildProviderChecks providers, QuarantineSettlement settle = QuarantineSettlement());

}  // namespace vostrek::app_server::product

#pragma once
// GET /api/state, the desktop interface's main read: every project, the
// thread list, and for the selected thread its interactions, invocations,
// approvals, conversation compatibility, draft revision and a page of
// current projections, with the imported threads' invocation history and
// the capability switches. It writes nothing itself; only the settlements
// that the output refresh starts change the store.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/route.h"
#include "support/http/extract.h"

namespace vostrek::app_server::routes {

// The query string: every key optional, unknown keys ignored, a key given
// twice refused.
struct StateQuery {
  std::optional<std::int64_t> thread_id;                          // "threadId"
  std::optional<std::uint64_t> current_projection_after;          // "currentProjectionAfter"; absent is 0
  std::optional<std::int64_t> current_projection_completion_id;   // "currentProjectionCompletionId"
  std::optional<std::int64_t> current_projection_interaction_id;  // "currentProjectionInteractionId"

  friend bool operator==(const StateQuery&, const StateQuery&) = default;
};

// The query extractor's plain-text 400 for a value that is not an integer
// of the member's type (a negative cursor among them) or a repeated key.
[[nodiscard]] std::expected<StateQuery, http::Refusal> read_state_query(const http::Request& request);

// How many completions the current-projection page asks about, and the
// page's limit.
inline constexpr std::size_t state_projection_completions = 200;
inline constexpr std::uint32_t state_projection_limit = 500;

async::Awaitable<http::Response> product_state(const state::ApiState& state, http::Request& request);

void add_product_state_route(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes

/*
 * Lets a follower page through projection events, either across completions from a query string or
 * for chosen completions from a JSON body. Both handlers parse their input, check the caller, then
 * require the projection feature before they read the database. The query string has its own
 * reader here because unknown names must pass, and the GET handler derives the cursor that the
 * follower sends back as its next "after".
 */
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "graph/completion/projections.h"
#include "graph_server/api/auth.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/projections/projection_records.h"
#include "graph_server/routes/projections/projections.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

constexpr std::string_view projection_ui = "projection-ui";

// One member read once; its refusal text, if any.
template <class V>
std::optional<std::string> read_member(std::string_view name, std::string_view text, bool& seen, V& out) {
  // A repeated name is refused even when the values agree, so "after=5&after=5" fails. The flag is
  // set before parsing, which makes it record that the name appeared, not that its value was good.
  if (seen) return http::detail::query_duplicate_field(name);
  seen = true;
  if (auto reason = http::detail::parse_query_value(text, out)) return http::detail::query_value_failure(name, *reason);
  return std::nullopt;
}

// The query form of the shared reader, except that unknown names pass.
std::expected<ProjectionQuery, http::Refusal> read_projection_query(const http::Request& request) {
  auto pairs = http::query_pairs(request);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  ProjectionQuery query;
  bool after_seen = false;
  bool limit_seen = false;
  // Pairs are taken in query order and the first failure ends the read. A name that matches
  // neither test leaves the failure empty and is passed over; a field never named keeps its
  // default, so an empty query means after 0 and limit 100.
  for (const auto& [name, value] : *pairs) {
    std::optional<std::string> failure;
    if (name == "after") failure = read_member(name, value, after_seen, query.after);
    if (name == "limit") failure = read_member(name, value, limit_seen, query.limit);
    if (failure) return std::unexpected(http::invalid_query(*failure));
  }
  return query;
}

}  // namespace

boost::asio::awaitable<http::Response> control_current_projections(ServerState state, http::Request& request) {
  auto query = read_projection_query(request);
  if (!query) co_return query.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  // The feature is tested after the caller, so a refused caller gets the caller error and does not
  // learn whether the feature is on.
  if (auto on = require_temporal_feature(state.temporal_features.projection_ui, projection_ui); !on) {
    co_return on.error().response();
  }
  auto events = co_await graph::completion::current::projections_after(state.database, query->after, query->limit);
  if (!events) co_return ApiError::from(events.error()).response();
  // An empty page hands the caller's own cursor back.
  const std::uint64_t cursor = events->empty() ? query->after : events->back().sequence;
  // The cursor was copied out before the events are moved here, and that order must stay. With
  // after 40 and events 41 and 43 the cursor is 43; with no events it stays 40, so the follower
  // neither skips ahead nor starts over.
  const ProjectionEventsAnswer answer{.cursor = cursor, .events = std::move(*events)};
  co_return http::Response::json_text(200, json::write_text(answer));
}

boost::asio::awaitable<http::Response> control_current_projection_page(ServerState state, http::Request& request) {
  auto body = http::read_json_body<ProjectionPageRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  if (auto on = require_temporal_feature(state.temporal_features.projection_ui, projection_ui); !on) {
    co_return on.error().response();
  }
  // The page is written as the graph returns it, so unlike the GET handler no cursor is worked out
  // here.
  auto page = co_await graph::completion::current::projection_page(state.database, std::move(body->completion_ids),
                                                                   body->after, body->limit);
  if (!page) co_return ApiError::from(page.error()).response();
  co_return http::Response::json_text(200, json::write_text(*page));
}

}  // namespace vostrek::graph_server

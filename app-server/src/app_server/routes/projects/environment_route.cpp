/*
 * Answers a request for the state of a project's folder. The path id and the optional thread id
 * are parsed first, then the read session is checked, then the ids' range, and only then is the
 * target folder looked up for that caller and handed to the inspector. Each step returns its
 * refusal at once, so this order decides which error a request with several faults gets.
 */
#include "app_server/routes/projects/environment_route.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/environment/snapshot.h"
#include "app_server/product/projects/projects.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"

namespace vostrek::app_server::routes::projects {

namespace {

// "threadId" given once, as a signed integer; other members are ignored.
std::expected<std::optional<std::int64_t>, http::Refusal> read_thread_id(const http::Request& request) {
  auto pairs = http::query_pairs(request);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::optional<std::int64_t> thread_id;
  for (const auto& [name, value] : *pairs) {
    if (name != "threadId") continue;
    // A repeat is refused even when both values agree: with threadId=3&threadId=3 the second pair
    // finds 3 already stored.
    if (thread_id) return std::unexpected(http::invalid_query(http::detail::query_duplicate_field(name)));
    std::int64_t parsed = 0;
    if (auto reason = http::detail::parse_query_value(value, parsed)) {
      return std::unexpected(http::invalid_query(http::detail::query_value_failure(name, *reason)));
    }
    thread_id = parsed;
  }
  return thread_id;
}

// The error is a variant: a product error keeps its own mapping, and the other case becomes a 404.
api::ApiError target_refusal(const product::EnvironmentTargetError& error) {
  if (const auto* product_error = std::get_if<product::ProductError>(&error))
    return api::ApiError::from(*product_error);
  return api::ApiError::not_found("thread does not belong to this project");
}

}  // namespace

boost::asio::awaitable<http::Response> environment(const state::ApiState& state, http::Request& request) {
  // Read as any integer: an id of 0 is refused in JSON after the cookie.
  auto project_id = http::path_i64(request, "id");
  if (!project_id) co_return project_id.error().response();
  auto thread_id = read_thread_id(request);
  if (!thread_id) co_return thread_id.error().response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  if (*project_id < 1) co_return api::ApiError::invalid("project id must be a positive integer").response();
  // The first star opens the parse result, the second the optional inside it. Without a threadId
  // the check is skipped and the lookup gets an empty optional.
  if (*thread_id && **thread_id < 1)
    co_return api::ApiError::invalid("thread id must be a positive integer").response();
  auto target = co_await product::environment_target(caller->product, *project_id, *thread_id);
  if (!target) co_return target_refusal(target.error()).response();
  // Only the folder is moved out; the label is still intact in target, which lives in this
  // coroutine's frame across the await.
  auto snapshot = co_await state.environment_inspector->inspect(std::move(target->folder), target->label);
  co_return http::Response::json_text(200, environment::write_snapshot_json(snapshot));
}

}  // namespace vostrek::app_server::routes::projects

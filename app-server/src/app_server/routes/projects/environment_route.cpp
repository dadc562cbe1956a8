#include "app_server/routes/projects/environment_route.h"

#include <cstdint>
#include <optional>
#include <string>

#include "app_server/api/auth.h"
#include "app_server/api/error.h"
#include "app_server/environment/snapshot.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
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
    if (thread_id) return std::unexpected(http::invalid_query(http::detail::query_duplicate_field(name)));
    std::int64_t parsed = 0;
    if (auto reason = http::detail::parse_query_value(value, parsed)) {
      return std::unexpected(http::invalid_query(http::detail::query_value_failure(name, *reason)));
    }
    thread_id = parsed;
  }
  return thread_id;
}

}  // namespace

boost::asio::awaitable<http::Response> environment(const state::ApiState& state, http::Request& request) {
  // Read as any integer: an id of 0 is refused in JSON after the cookie.
  auto project_id = http::path_i64(request, "id");
  if (!project_id) co_return project_id.error().response();
  auto thread_id = read_thread_id(request);
  if (!thread_id) co_return thread_id.error().response();
  if (auto checked = api::authorize_read(state, request); !checked) co_return checked.error().response();
  if (*project_id < 1) co_return api::ApiError::invalid("project id must be a positive integer").response();
  if (*thread_id && **thread_id < 1)
    co_return api::ApiError::invalid("thread id must be a positive integer").response();
  if (!state.product) co_return api::ApiError::internal("product database is not open").response();

  auto project = co_await state.product->store().get_project(*project_id);
  if (!project) co_return api::ApiError::from(project.error()).response();
  if (!*project) {
    co_return api::ApiError::from(product::ProductError::not_found("project " + std::to_string(*project_id)))
        .response();
  }
  std::string folder = (*project)->path;
  if (*thread_id) {
    auto thread = co_await product::get_thread(*state.product, **thread_id);
    if (!thread) co_return api::ApiError::from(thread.error()).response();
    if (thread->thread.project_id != *project_id) {
      co_return api::ApiError::not_found("thread does not belong to this project").response();
    }
    if (!thread->thread.working_directory) {
      co_return api::ApiError::invalid("thread has no saved working directory").response();
    }
    folder = *thread->thread.working_directory;
  }
  auto snapshot = co_await state.environment_inspector->inspect(std::move(folder), (*project)->name);
  co_return http::Response::json_text(200, environment::write_snapshot_json(snapshot));
}

}  // namespace vostrek::app_server::routes::projects

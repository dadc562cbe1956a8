#include "app_server/routes/threads/export_routes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/api/export_errors.h"
#include "app_server/product/export_build/export_build.h"
#include "app_server/state/api_state.h"
#include "support/async/semaphore.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::threads {

// The share route's body; members it does not know are ignored.
struct ShareExportRequest {
  std::string title;
};

}  // namespace vostrek::app_server::routes::threads

namespace vostrek::json {

template <>
struct Shape<app_server::routes::threads::ShareExportRequest> {
  using T = app_server::routes::threads::ShareExportRequest;
  static constexpr std::string_view name = "ShareExportRequest";
  static constexpr auto members = json::members(json::required("title", &T::title));
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes::threads {

namespace {

using http::Request;
using http::Response;

constexpr std::string_view ndjson_content_type = "application/x-ndjson; charset=utf-8";

// An export holds up to 256 MiB in memory from its build until its answer
// is written: at most two are held at once, a third waits its turn.
async::AsyncSemaphore& export_builds() {
  static async::AsyncSemaphore builds(2);
  return builds;
}

// Whole Unix milliseconds, taken once for every attempt of the request.
std::expected<std::string, api::ApiError> export_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(api::ApiError::internal("system time is before unix epoch"));
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

struct ExportCaller {
  api::Caller caller;
  const runtime::RuntimeClient& runtime;
  std::string exported_at;
};

// Session, runtime, clock, then the thread id.
std::expected<ExportCaller, api::ApiError> export_caller(const state::ApiState& state, const Request& request,
                                                         std::int64_t thread_id) {
  auto caller = api::write_caller(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (!caller->runtime) return std::unexpected(api::ApiError::invalid("Pellinorvaste runtime is unavailable"));
  auto exported_at = export_time();
  if (!exported_at) return std::unexpected(std::move(exported_at.error()));
  if (thread_id < 1) return std::unexpected(api::ApiError::invalid("thread id must be a positive integer"));
  return ExportCaller{*caller, *caller->runtime, std::move(*exported_at)};
}

using Built = conversation_export_service::ExportBuildResult<std::string>;

// A build's result with its turn, which the answer keeps until written.
struct HeldBuild {
  Built built;
  async::SemaphoreGuard turn;
};

// The build, its wait for a turn included, as a task of its own that the
// client's leaving cancels: an export only reads, nothing is left half done.
boost::asio::awaitable<std::optional<HeldBuild>> unless_client_leaves(Request& request,
                                                                      boost::asio::awaitable<Built> build) {
  if (request.context.client_gone()) co_return std::nullopt;
  auto task = [](boost::asio::awaitable<Built> inner) -> boost::asio::awaitable<HeldBuild> {
    auto turn = co_await export_builds().acquire();
    auto built = co_await std::move(inner);
    co_return HeldBuild{std::move(built), std::move(turn)};
  };
  auto executor = co_await boost::asio::this_coro::executor;
  try {
    auto token = boost::asio::bind_cancellation_slot(request.context.cancellation_slot(), boost::asio::use_awaitable);
    auto spawned = boost::asio::co_spawn(executor, task(std::move(build)), std::move(token));
    co_return co_await std::move(spawned);
  } catch (const boost::system::system_error&) {
    if (request.context.client_gone()) co_return std::nullopt;
    throw;
  }
}

// The bytes, or the build's error; the turn goes with the bytes until they
// are written or the client is gone.
Response export_answer(HeldBuild held) {
  if (!held.built) return api::from_export_build(held.built.error()).response();
  Response response;
  response.status = 200;
  response.body = std::move(*held.built);
  response.with_header("content-type", std::string(ndjson_content_type));
  response.with_header("cache-control", "no-store");
  response.held_until_sent = std::make_shared<async::SemaphoreGuard>(std::move(held.turn));
  return response;
}

boost::asio::awaitable<Response> export_thread(const state::ApiState& state, Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  auto caller = export_caller(state, request, *thread_id);
  if (!caller) co_return caller.error().response();
  auto built = co_await unless_client_leaves(
      request, conversation_export_service::build_conversation_export(
                   caller->caller.product, caller->runtime, *thread_id, state.export_producer, caller->exported_at));
  if (!built) co_return Response::empty(499);
  co_return export_answer(std::move(*built));
}

boost::asio::awaitable<Response> share_export(const state::ApiState& state, Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  auto body = http::read_json_body<ShareExportRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = export_caller(state, request, *thread_id);
  if (!caller) co_return caller.error().response();
  auto built = co_await unless_client_leaves(request, conversation_export_service::build_share_conversation_export(
                                                          caller->caller.product, caller->runtime, *thread_id,
                                                          state.export_producer, caller->exported_at, body->title));
  if (!built) co_return Response::empty(499);
  co_return export_answer(std::move(*built));
}

}  // namespace

void add_export_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back(
      {.method = "GET", .path = "/api/threads/{id}/export", .handler = export_thread, .watch_client = true});
  routes.push_back(
      {.method = "POST", .path = "/api/threads/{id}/share-export", .handler = share_export, .watch_client = true});
}

}  // namespace vostrek::app_server::routes::threads

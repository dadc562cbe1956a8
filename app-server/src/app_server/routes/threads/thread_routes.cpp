/*
 * Answers the thread routes by turning each request into a single product call and its result into
 * JSON. Handlers that take ids follow a fixed order: parse the path, and the query or body if
 * there is one, resolve the caller, check that the thread and interaction ids are positive, then
 * await the product call. That order decides which refusal a client sees when several things are
 * wrong. Handlers keep no state between requests; what they share comes from the `ApiState` passed
 * in.
 */
#include "app_server/routes/threads/thread_routes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/product/threads/interaction_views.h"
#include "app_server/product/threads/read_projections.h"
#include "app_server/product/threads/thread_reads.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/routes/threads/thread_creation_route.h"
#include "app_server/routes/threads/thread_route_records.h"
#include "app_server/api/run_handles.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::threads {

namespace {

using http::Request;
using http::Response;

// Builds an object with one array member by hand: two records under "threads" give
// {"threads":[a,b]}, none gives {"threads":[]}. The member name is written without escaping, so
// pass plain literals only.
template <class Record>
Response thread_routes_list(std::string_view member, const std::vector<Record>& records) {
  std::string body = "{\"" + std::string(member) + "\":[";
  bool first = true;
  for (const auto& record : records) {
    if (!first) body += ',';
    first = false;
    body += product::write_json(record);
  }
  body += "]}";
  return Response::json_text(200, std::move(body));
}

// Thread id first, then the interaction id; a refusal names the first
// that is not positive.
std::optional<api::ApiError> thread_routes_ids(std::int64_t thread_id, std::optional<std::int64_t> interaction_id) {
  // With ids (0, 0) the thread is named, with (5, 0) the interaction, and (5, nullopt) passes.
  // Routes without an interaction id pass nullopt.
  if (thread_id < 1) return api::ApiError::invalid("thread id must be a positive integer");
  if (interaction_id && *interaction_id < 1) return api::ApiError::invalid("interaction id must be a positive integer");
  return std::nullopt;
}

api::ApiError thread_routes_refusal(const product::ViewRefusal& refusal) {
  // Product errors keep their own mapping and forbidden views become a forbidden answer. The last
  // branch takes whatever other alternative the variant has and reports it as internal, so an
  // alternative added later lands there unnoticed if it has a `message`.
  return std::visit(
      [](const auto& value) -> api::ApiError {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, product::ProductError>) {
          return api::ApiError::from(value);
        } else if constexpr (std::is_same_v<T, product::ViewForbidden>) {
          return api::ApiError::forbidden(value.message);
        } else {
          return api::ApiError::internal(value.message);
        }
      },
      refusal);
}

struct InteractionPath {
  std::int64_t thread_id = 0;
  std::int64_t interaction_id = 0;
};

// Reads the placeholders `{thread_id}` and `{interaction_id}`; routes that name only a thread call
// theirs `{id}` and use `path_i64` directly. When both values are malformed, the refusal is the
// thread's.
std::expected<InteractionPath, http::Refusal> thread_routes_interaction_path(const Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));
  auto interaction_id = http::path_i64(request, "interaction_id");
  if (!interaction_id) return std::unexpected(std::move(interaction_id.error()));
  return InteractionPath{*thread_id, *interaction_id};
}

boost::asio::awaitable<Response> list(const state::ApiState& state, Request& request) {
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  // The false asks for the threads that are not archived; `archived` passes true.
  auto threads = co_await product::list_threads(caller->product, false, api::child_provider_checks(state));
  if (!threads) co_return api::ApiError::from(threads.error()).response();
  co_return thread_routes_list("threads", *threads);
}

boost::asio::awaitable<Response> archived(const state::ApiState& state, Request& request) {
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Default-built checks take the place of the state's, which `list` passes. Being a local of the
  // coroutine, the object stays alive across the await below.
  const product::ChildProviderChecks no_checks;
  auto threads = co_await product::list_threads(caller->product, true, no_checks);
  if (!threads) co_return api::ApiError::from(threads.error()).response();
  co_return thread_routes_list("threads", *threads);
}

boost::asio::awaitable<Response> get(const state::ApiState& state, Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  // An id such as "abc" is refused before the caller is resolved, but 0 only after it, so a
  // request without a valid caller never gets as far as the range check.
  if (auto refused = thread_routes_ids(*thread_id, std::nullopt)) co_return refused->response();
  auto detail = co_await product::thread_detail(caller->product, caller->runtime, *thread_id,
                                                api::child_provider_checks(state), api::quarantine_settlement(state));
  if (!detail) co_return api::ApiError::from(detail.error()).response();
  co_return Response::json_text(200, product::write_json(*detail));
}

boost::asio::awaitable<Response> list_interactions(const state::ApiState& state, Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  if (auto refused = thread_routes_ids(*thread_id, std::nullopt)) co_return refused->response();
  // The runtime is passed on without a check, unlike in the export routes, which refuse when it is
  // missing.
  auto interactions = co_await product::thread_interactions(caller->product, caller->runtime, *thread_id,
                                                            api::quarantine_settlement(state));
  if (!interactions) co_return api::ApiError::from(interactions.error()).response();
  co_return thread_routes_list("interactions", *interactions);
}

boost::asio::awaitable<Response> get_layer(const state::ApiState& state, Request& request) {
  auto path = thread_routes_interaction_path(request);
  if (!path) co_return path.error().response();
  auto layer_id = http::path_i64(request, "layer_id");
  if (!layer_id) co_return layer_id.error().response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Covers the thread and interaction ids; the layer id goes to the product call as parsed.
  if (auto refused = thread_routes_ids(path->thread_id, path->interaction_id)) co_return refused->response();
  const product::InteractionId interaction_id{path->interaction_id};
  auto layer =
      co_await product::interaction_layer(caller->product, caller->runtime, path->thread_id, interaction_id, *layer_id);
  if (!layer) co_return api::ApiError::from(layer.error()).response();
  // The product call already returns JSON text, so it is sent as it is, not passed through a
  // writer. The input children and detail assets are answered the same way.
  co_return Response::json_text(200, std::move(*layer));
}

boost::asio::awaitable<Response> get_input_children(const state::ApiState& state, Request& request) {
  auto path = thread_routes_interaction_path(request);
  if (!path) co_return path.error().response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  if (auto refused = thread_routes_ids(path->thread_id, path->interaction_id)) co_return refused->response();
  const product::InteractionId interaction_id{path->interaction_id};
  // The handler's frame keeps `caller` alive until this await is over, so its product and runtime
  // may be passed straight from it.
  auto children =
      co_await product::interaction_input_children(caller->product, caller->runtime, path->thread_id, interaction_id);
  if (!children) co_return api::ApiError::from(children.error()).response();
  co_return Response::json_text(200, std::move(*children));
}

// The one member "layerId"; any other is ignored, a repeated one refused.
std::expected<std::int64_t, http::Refusal> thread_routes_layer_query(const Request& request) {
  auto pairs = http::query_pairs(request);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  // Doubles as the mark that "layerId" was seen, which is why it is an optional and not a plain
  // integer.
  std::optional<std::int64_t> layer_id;
  for (const auto& [name, value] : *pairs) {
    // Other names are skipped before their value is parsed, so "x=abc&layerId=7" still gives 7.
    if (name != "layerId") continue;
    // A second "layerId" is refused even when it repeats the same value: "layerId=3&layerId=3"
    // fails.
    if (layer_id) return std::unexpected(http::invalid_query(http::detail::query_duplicate_field(name)));
    // Parses straight into `layer_id`; an engaged result is the failure, not the value.
    if (auto failure = http::detail::parse_query_value(value, layer_id)) {
      return std::unexpected(http::invalid_query(http::detail::query_value_failure(name, *failure)));
    }
  }
  // Unlike the ignored names, a missing "layerId" is an error, so callers can rely on a value.
  if (!layer_id) return std::unexpected(http::invalid_query(http::detail::query_missing_field("layerId")));
  return *layer_id;
}

boost::asio::awaitable<Response> get_detail_asset(const state::ApiState& state, Request& request) {
  auto path = thread_routes_interaction_path(request);
  if (!path) co_return path.error().response();
  auto node_id = http::path_i64(request, "node_id");
  if (!node_id) co_return node_id.error().response();
  // The asset id is text, not a number, and is moved into the product call below.
  auto asset_id = http::path_text(request, "asset_id");
  if (!asset_id) co_return asset_id.error().response();
  // The query is read before the caller is resolved, so a missing "layerId" is reported ahead of
  // any caller refusal.
  auto layer_id = thread_routes_layer_query(request);
  if (!layer_id) co_return layer_id.error().response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  if (auto refused = thread_routes_ids(path->thread_id, path->interaction_id)) co_return refused->response();
  const product::InteractionId interaction_id{path->interaction_id};
  auto asset = co_await product::interaction_detail_asset(caller->product, caller->runtime, path->thread_id,
                                                          interaction_id, *node_id, std::move(*asset_id), *layer_id);
  // This call fails with a variant that can also mean forbidden, so it goes through
  // `thread_routes_refusal`; the plain product errors of the other reads convert directly. The
  // action destination needs the same.
  if (!asset) co_return thread_routes_refusal(asset.error()).response();
  co_return Response::json_text(200, std::move(*asset));
}

boost::asio::awaitable<Response> get_action_destination(const state::ApiState& state, Request& request) {
  auto path = thread_routes_interaction_path(request);
  if (!path) co_return path.error().response();
  auto action_id = http::path_i64(request, "action_id");
  if (!action_id) co_return action_id.error().response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  if (auto refused = thread_routes_ids(path->thread_id, path->interaction_id)) co_return refused->response();
  const product::InteractionId interaction_id{path->interaction_id};
  auto destination = co_await product::interaction_action_destination(
      caller->product, caller->runtime, path->thread_id, interaction_id, *action_id, api::quarantine_settlement(state));
  if (!destination) co_return thread_routes_refusal(destination.error()).response();
  // Written through the `Shape` table in thread_route_records.h, whereas thread and interaction
  // records go through `product::write_json`.
  co_return Response::json_text(200, json::write_text(*destination));
}

boost::asio::awaitable<Response> set_archived(const state::ApiState& state, Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  auto body = http::read_json_body<ArchiveRequest>(request);
  if (!body) co_return body.error().response();
  // Archiving changes the thread, so it takes a write caller where the reads above take a read
  // caller.
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // A running child provider refuses the archive before the id is looked
  // at; the store refuses busy work again inside its write.
  const auto providers = api::child_provider_checks(state);
  // Applies to archiving only: {"archived":false} passes even while a child provider runs in the
  // thread.
  if (body->archived && providers.runs_in(*thread_id)) {
    co_return api::ApiError::conflict("thread_archive_busy", "Available when work finishes.").response();
  }
  if (auto refused = thread_routes_ids(*thread_id, std::nullopt)) co_return refused->response();
  // Hands over the same `providers` object, so the store's own refusal works from the same source
  // as the check above.
  auto thread = co_await product::set_thread_archived(caller->product, *thread_id, body->archived, providers);
  if (!thread) co_return api::ApiError::from(thread.error()).response();
  co_return Response::json_text(200, product::write_json(*thread));
}

boost::asio::awaitable<Response> artifact_folder(const state::ApiState& state, Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  // Although this is a GET route, it demands a write caller like `set_archived`, so a caller with
  // read access only is refused.
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  if (auto refused = thread_routes_ids(*thread_id, std::nullopt)) co_return refused->response();
  // The qualifier matters: inside this function the bare name is the handler itself.
  auto folder = co_await product::artifact_folder(caller->product, state.workspaces_dir, *thread_id);
  if (!folder) co_return api::ApiError::from(folder.error()).response();
  co_return Response::json_text(200, json::write_text(*folder));
}

}  // namespace

// Ties each method and path to its handler. The placeholder names must match the strings the
// handlers look up, so renaming `{id}` or `{layer_id}` here means changing the `path_i64` calls as
// well.
void add_thread_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "GET", .path = "/api/threads", .handler = list});
  // `create` lives in thread_creation_route.cpp but is registered here with the rest.
  routes.push_back({.method = "POST", .path = "/api/threads", .handler = create});
  // This path also fits the `{id}` pattern below; `get` would refuse "archived" because it is not
  // an integer.
  routes.push_back({.method = "GET", .path = "/api/threads/archived", .handler = archived});
  routes.push_back({.method = "GET", .path = "/api/threads/{id}", .handler = get});
  routes.push_back({.method = "POST", .path = "/api/threads/{id}/archive", .handler = set_archived});
  routes.push_back({.method = "GET", .path = "/api/threads/{id}/artifact-folder", .handler = artifact_folder});
  // Only the read is registered here; the POST on the same path is added by
  // `add_interaction_routes`.
  routes.push_back({.method = "GET", .path = "/api/threads/{id}/interactions", .handler = list_interactions});
  routes.push_back({.method = "GET",
                    .path = "/api/threads/{thread_id}/interactions/{interaction_id}/layers/{layer_id}",
                    .handler = get_layer});
  routes.push_back({.method = "GET",
                    .path = "/api/threads/{thread_id}/interactions/{interaction_id}/input-children",
                    .handler = get_input_children});
  routes.push_back(
      {.method = "GET",
       .path = "/api/threads/{thread_id}/interactions/{interaction_id}/nodes/{node_id}/detail-assets/{asset_id}",
       .handler = get_detail_asset});
  routes.push_back({.method = "GET",
                    .path = "/api/threads/{thread_id}/interactions/{interaction_id}/actions/{action_id}/destination",
                    .handler = get_action_destination});
}

}  // namespace vostrek::app_server::routes::threads

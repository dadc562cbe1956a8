/*
 * Answers the control reads of what an interaction's completion produced: its output, current
 * state, layers, layer owners and accepted actions. Each handler first calls read_ids, which
 * yields the path's ids once the caller has passed the check, or a finished error response. Four
 * of them then take a writer with control_writer and read through it; control_current reads from
 * the database directly and tests two feature switches around that read. Failures leave as soon as
 * they occur, so a later step can rely on the values of the earlier ones.
 */
#include <cstdint>
#include <exception>
#include <fmt/format.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/reads/interaction.h"
#include "graph/reads/layers.h"
#include "graph_server/api/auth.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/actions/accepted_action.h"
#include "graph_server/routes/interaction_reads/interaction_reads.h"
#include "support/http/extract.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph_server {

namespace {

// The path's interaction and, for the pair routes, its second id: read in
// path order (the second only once the first is accepted), then the token.
struct PathIds {
  graph::NodeId interaction;
  // Stays 0 when no second name was asked for, so only the pair routes may use it.
  std::int64_t second = 0;
};

// With the default empty names only the interaction is read. For control_layer, a path with
// interaction 7 and layer 12 gives {7, 12}; second_type is the name of the id type handed to the
// path reader.
std::expected<PathIds, http::Response> read_ids(const ServerState& state, const http::Request& request,
                                                std::string_view second_name = {}, std::string_view second_type = {}) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) return std::unexpected(id.error().response());
  PathIds out{.interaction = graph::NodeId::unchecked(*id)};
  if (!second_name.empty()) {
    auto second = http::path_read_id(request, second_name, second_type);
    if (!second) return std::unexpected(second.error().response());
    out.second = *second;
  }
  if (auto checked = check_caller(state, request); !checked) return std::unexpected(checked.error().response());
  return out;
}

}  // namespace

boost::asio::awaitable<http::Response> control_output(ServerState state, http::Request& request) {
  auto ids = read_ids(state, request);
  // The error is already a complete response, so it is moved out as it is, without the response()
  // call the later steps need.
  if (!ids) co_return std::move(ids.error());
  auto writer = co_await control_writer(state, ids->interaction);
  if (!writer) co_return writer.error().response();
  auto output = co_await graph::reads::completion_output(*writer);
  if (!output) co_return ApiError::from(output.error()).response();
  // Two levels: the outer result says whether the read worked, the inner optional whether an
  // output exists. Only the second case becomes this 404.
  if (!*output) {
    co_return ApiError::make(404, "completion_not_found", "This node has no accepted completion output yet.")
        .response();
  }
  co_return http::Response::json_text(200, json::write_text(**output));
}

boost::asio::awaitable<http::Response> control_current(ServerState state, http::Request& request) {
  auto ids = read_ids(state, request);
  if (!ids) co_return std::move(ids.error());
  // The server's switch before anything is read: off, no scope is created.
  if (auto on = require_temporal_feature(state.temporal_features.schema_read, "schema-read"); !on) {
    co_return on.error().response();
  }
  auto completion = co_await graph::reads::current_completion(state.database, ids->interaction);
  if (!completion) co_return ApiError::from(completion.error()).response();
  // This switch belongs to the completion itself, so it can be tested only after the read.
  if (auto on = require_temporal_feature(completion->temporal_features.schema_read, "completion-schema-read"); !on) {
    co_return on.error().response();
  }
  co_return http::Response::json_text(200, json::write_text(*completion));
}

boost::asio::awaitable<http::Response> control_layer(ServerState state, http::Request& request) {
  auto ids = read_ids(state, request, "layer_id", "LayerId");
  if (!ids) co_return std::move(ids.error());
  auto writer = co_await control_writer(state, ids->interaction);
  if (!writer) co_return writer.error().response();
  auto layer = co_await graph::reads::get_layer(*writer, graph::LayerId::unchecked(ids->second));
  if (!layer) co_return ApiError::from(layer.error()).response();
  nlohmann::json value;
  try {
    value = json::to_value(*layer);
  } catch (const std::exception& error) {
    // A stored text that the writer emitted but that does not read back.
    co_return ApiError::internal(error.what()).response();
  }
  co_return http::Response::json(200, value);
}

boost::asio::awaitable<http::Response> control_layer_owner(ServerState state, http::Request& request) {
  auto ids = read_ids(state, request, "layer_id", "LayerId");
  if (!ids) co_return std::move(ids.error());
  auto writer = co_await control_writer(state, ids->interaction);
  if (!writer) co_return writer.error().response();
  auto owner = co_await graph::reads::get_layer_owner(*writer, graph::LayerId::unchecked(ids->second));
  if (!owner) co_return ApiError::from(owner.error()).response();
  // Doubled braces are fmt's escape for literal ones: layer 12 owned by node 7 gives
  // {"layerId":12,"ownerInteractionNodeId":7}.
  co_return http::Response::json_text(
      200, fmt::format(R"({{"layerId":{},"ownerInteractionNodeId":{}}})", ids->second, owner->value()));
}

boost::asio::awaitable<http::Response> control_action(ServerState state, http::Request& request) {
  auto ids = read_ids(state, request, "action_id", "ActionId");
  if (!ids) co_return std::move(ids.error());
  auto writer = co_await control_writer(state, ids->interaction);
  if (!writer) co_return writer.error().response();
  // accepted_action's error makes its own response, so ApiError::from is not used here.
  auto action = co_await accepted_action(*writer, graph::ActionId::unchecked(ids->second));
  if (!action) co_return action.error().response();
  co_return http::Response::json(200, nlohmann::json{{"action", json::to_value(*action)}});
}

}  // namespace vostrek::graph_server

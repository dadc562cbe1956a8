/*
 * Turns an interaction preparation request into the JSON body for the graph server. Every member
 * is present in every body: missing single values become null and missing lists become empty
 * arrays.
 */
#include "app_server/runtime/interaction_preparation.h"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/runtime/capability_revocation.h"
#include "app_server/runtime/execution_digests.h"
#include "app_server/runtime/harness_catalog.h"
#include "graph/model/personal_presentation.h"
#include "support/json/record.h"
#include "support/json/value.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::runtime {

namespace {

// Gives an explicit null for an absent text, which keeps it distinct from an empty one, written as
// "".
nlohmann::json optional_text(const std::optional<std::string_view>& text) {
  return text ? nlohmann::json(std::string(*text)) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json create_interaction_body(const InteractionPreparationRequest& request, std::string_view text,
                                       std::optional<graph::NodeId> prepared_node) {
  // Held as a generic value, so members come out in name order at every
  // depth; the graph server does not depend on the order.
  nlohmann::json body = nlohmann::json::object();
  body["projectId"] = request.project_id ? nlohmann::json(*request.project_id) : nlohmann::json(nullptr);
  body["threadId"] = request.thread_id;
  body["text"] = std::string(text);
  // The conditional needs both branches to be JSON values, hence the explicit null here and in the
  // similar lines.
  body["invocation"] =
      request.prepared_invocation ? json::to_value(*request.prepared_invocation) : nlohmann::json(nullptr);
  body["preparedInteractionNode"] = prepared_node ? nlohmann::json(prepared_node->value()) : nlohmann::json(nullptr);
  body["inputIdentity"] = optional_text(request.input_identity);
  body["inputDigest"] = optional_text(request.input_digest);
  // Starts as an array, since a default JSON value is null and a request without contexts would
  // then send null instead of []. The order of the contexts is kept; the submitted inputs below
  // are handled alike.
  auto contexts = nlohmann::json::array();
  for (const auto& context : request.contexts) contexts.push_back(json::to_value(context));
  body["contexts"] = std::move(contexts);
  auto inputs = nlohmann::json::array();
  for (const auto& input : request.submitted_inputs) inputs.push_back(json::to_value(input));
  body["submittedInputs"] = std::move(inputs);
  // Fixed, whatever the request holds, so this body does not ask for a capability to be minted.
  body["mintCapability"] = false;
  return body;
}

}  // namespace vostrek::app_server::runtime

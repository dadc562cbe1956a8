/*
 * Starts a graph server process and fills it with four interactions whose ids a test can then read
 * back through a client. `author` runs four authoring steps in a fixed order and stops at the
 * first request that is not answered with status 200 and JSON; `failure` then says which one it
 * was. Control requests create the interactions and bind a chosen token to them, and that token
 * then authorizes the agent's requests. The ids in the answers are passed from one request to the
 * next and kept in public fields, which stay 0 until `author` has reached them. `client_on` builds
 * a client for the server's port, and `run` drives one of its calls on a private io_context.
 */
#pragma once
// A small conversation on a real graph server for the runtime client's
// reads, authored over HTTP as an agent and trusted control would: an
// accepted answer with a question on its node, an interaction still
// waiting for its output, a runner whose single-call invoke action has
// become a durable invocation, and an asker showing its question as its
// current layer. `run` drives one of the client's calls to its end.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_url.h"
#include "graph_records/graph_server_process.h"

namespace vostrek::app_server::runtime_control_conversation {

using Json = nlohmann::json;

inline constexpr std::int64_t project = 7;
inline constexpr std::int64_t thread = 70;

// The call's result, once the io_context ran out of work.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&out](std::exception_ptr fault, T value) {
    // Rethrowing inside the completion handler sends the fault out through `io.run()` to the
    // caller, so a failed call never reaches the read of `out` below.
    if (fault) std::rethrow_exception(fault);
    out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

// A client of the graph server (or of a forwarder in front of it) on
// `port`; the harness side is never called by these reads.
inline runtime::RuntimeClient client_on(std::uint16_t port) {
  runtime::RuntimeClient client;
  // The results are dereferenced unchecked because both texts are fixed loopback URLs in which
  // only the port varies.
  client.graph_url = *runtime::loopback_url("http://127.0.0.1:" + std::to_string(port) + "/", "graph");
  client.harness_url = *runtime::loopback_url("http://127.0.0.1:9/", "harness");
  client.graph_control_token = std::string(app_server::testing::graph_control_token);
  client.harness_control_token = "harness-token";
  return client;
}

class Conversation {
 public:
  Conversation()
      : server({"--temporal-schema-read", "--temporal-root-current-write", "--temporal-projection-ui",
                "--interaction-permissions"}) {}

  app_server::testing::GraphServerProcess server;
  std::string failure;  // the first step that did not answer as expected

  // Accepted, with a single-select question on its node.
  std::int64_t first = 0, first_node = 0, first_layer = 0, pick = 0, first_root = 0;
  // Created, never answered.
  std::int64_t pending = 0;
  // Accepted; its single-call invoke action was prepared under key "k".
  std::int64_t runner = 0, invoke = 0, child = 0;
  // Shows its question as its current layer; answered by the tests.
  std::int64_t asker = 0, asker_layer = 0, question = 0;
  // The epoch the server reported when the asker's token was bound. It stays 0 if that answer and
  // the earlier bindings carried none.
  std::uint64_t asker_epoch = 0;

  // Must succeed before any id is used. The steps are chained with &&, so the first failing one
  // ends the authoring and later fields keep their zeros.
  bool author() {
    if (server.port() == 0) return fail("the graph server did not start: " + server.standard_error());
    return author_first() && author_pending() && author_runner() && author_asker();
  }

 private:
  // Sends one request and returns its JSON, or records why it could not. The name is the label in
  // the failure text, for example "submit: 422 ..." followed by the body.
  std::optional<Json> step(const std::string& name, std::string_view method, const std::string& target,
                           std::optional<std::string_view> token, const Json& body = nullptr) {
    // A null body stands for no body and is sent as empty text; dumping it would send the word
    // null.
    const std::string text = body.is_null() ? std::string() : body.dump();
    // The presence of a token picks the route's side: with one the request goes out as the agent,
    // without one as trusted control. Passing nullopt for an agent's route would thus change who
    // is asking.
    const auto answer = token ? server.call(method, target, *token, text) : server.control(method, target, text);
    if (!answer) return fail_with(name + ": no answer");
    if (answer->status != 200) return fail_with(name + ": " + std::to_string(answer->status) + " " + answer->body);
    // Parsing is told not to throw, so a malformed answer comes back as a discarded value and ends
    // in `failure` like any other bad answer.
    Json value = Json::parse(answer->body, nullptr, false);
    if (value.is_discarded()) return fail_with(name + ": not JSON: " + answer->body);
    return value;
  }
  // Keeps the first reason only, since later failures would merely follow from it. It always
  // returns false, so a caller can record and leave in one statement.
  bool fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    return false;
  }
  std::optional<Json> fail_with(std::string why) {
    fail(std::move(why));
    return std::nullopt;
  }
  // Created without a token, then bound to `token`.
  std::optional<std::int64_t> create(const std::string& name, std::string_view text, std::string_view token) {
    // With mintCapability false the token comes from the separate binding request below, which
    // lets each interaction use a fixed, readable name such as "agent-first".
    const auto created =
        step(name, "POST", "/api/control/interactions", std::nullopt,
             Json{{"projectId", project}, {"threadId", thread}, {"text", text}, {"mintCapability", false}});
    if (!created) return std::nullopt;
    const std::int64_t node = created->at(Json::json_pointer("/node/id")).get<std::int64_t>();
    // An empty token skips the binding, so the interaction exists but no agent can write to it.
    // The pending interaction is made that way.
    if (!token.empty()) {
      const auto bound = step(name + " token", "POST", "/api/control/capabilities", std::nullopt,
                              Json{{"node", node}, {"graphToken", token}});
      if (!bound) return std::nullopt;
      // Overwritten by each binding that reports an epoch and otherwise left alone, so a caller
      // that needs the value must copy it before the next `create`.
      if (bound->contains("authorityEpoch")) epoch_ = bound->at("authorityEpoch").get<std::uint64_t>();
    }
    return node;
  }
  // The key serves as both client key and title, so it has to differ between nodes written with
  // the same token.
  std::optional<std::int64_t> node(std::string_view token, std::string_view key) {
    return authored("node " + std::string(key), "/api/graph/nodes", token,
                    {{"clientKey", key}, {"kind", "concept"}, {"icon", "box"}, {"title", key}, {"detail", "Shown."}},
                    "/node/id");
  }
  // Builds a layer around a single node: `only` is its whole node list and also its one placement,
  // at the centre (0.5, 0.5), with no edges.
  std::optional<std::int64_t> layer(std::string_view token, std::string_view key, std::int64_t only) {
    return authored(
        "layer " + std::string(key), "/api/graph/layers", token,
        {{"clientKey", key},
         {"nodes", {only}},
         {"edges", Json::array()},
         {"layout",
          {{"version", 1}, {"edgeShape", "straight"}, {"placements", {{{"nodeId", only}, {"x", 0.5}, {"y", 0.5}}}}}}},
        "/layer/id");
  }
  // Links the interaction's own node to a layer with an expand action. It names no source layer,
  // unlike the question and invoke actions, which sit on a node inside one.
  std::optional<std::int64_t> root(std::string_view token, std::int64_t interaction, std::int64_t target) {
    return authored("root", "/api/graph/actions", token,
                    {{"clientKey", "root"},
                     {"sourceNodeId", interaction},
                     {"kind", "navigate"},
                     {"relation", "expand"},
                     {"label", "Open"},
                     {"targetLayerId", target}},
                    "/action/id");
  }
  bool submit(std::string_view token, std::int64_t interaction) {
    return step("submit", "POST", "/api/graph/submit", token, {{"nodeId", interaction}}).has_value();
  }

  // The order is forced by the ids: the layer needs the node, the question needs both, and the
  // root needs the layer. Submitting comes last, once the answer is complete.
  bool author_first() {
    auto made = create("first", "Draw it", "agent-first");
    if (!made) return false;
    first = *made;
    auto shown = node("agent-first", "first");
    if (!shown) return false;
    first_node = *shown;
    auto placed = layer("agent-first", "answer", first_node);
    if (!placed) return false;
    first_layer = *placed;
    auto asked = authored("pick", "/api/graph/actions", "agent-first",
                          {{"clientKey", "pick"},
                           {"sourceNodeId", first_node},
                           {"sourceLayerId", first_layer},
                           {"kind", "input"},
                           {"label", "Pick"},
                           {"control", "single_select"},
                           {"prompt", "Pick one"},
                           {"options", {{{"key", "a"}, {"label", "A"}}, {{"key", "b"}, {"label", "B"}}}}},
                          "/action/id");
    if (!asked) return false;
    pick = *asked;
    auto opened = root("agent-first", first, first_layer);
    if (!opened) return false;
    first_root = *opened;
    return submit("agent-first", first);
  }

  // Makes the interaction and stops there: without a token, content or submission it stays waiting
  // for its output.
  bool author_pending() {
    auto made = create("pending", "Wait for it", "");
    if (!made) return false;
    pending = *made;
    return true;
  }

  bool author_runner() {
    auto made = create("runner", "Make a runner", "agent-runner");
    if (!made) return false;
    runner = *made;
    auto shown = node("agent-runner", "runner");
    if (!shown) return false;
    auto placed = layer("agent-runner", "run", *shown);
    if (!placed) return false;
    auto called = authored("invoke", "/api/graph/actions", "agent-runner",
                           {{"clientKey", "go"},
                            {"sourceNodeId", *shown},
                            {"sourceLayerId", *placed},
                            {"kind", "invoke"},
                            {"label", "Run"},
                            {"interactionText", "Run the report"}},
                           "/action/id");
    if (!called) return false;
    invoke = *called;
    if (!root("agent-runner", runner, *placed) || !submit("agent-runner", runner)) return false;
    // Follows the submission and goes out as control, without the agent's token. It names the
    // interaction, the layer that shows the action and the action itself, and the answer holds the
    // new interaction node that becomes `child`.
    auto prepared = authored("prepare", "/api/control/durable-invocations/prepare", std::nullopt,
                             {{"sourceInteractionNodeId", runner},
                              {"presentingLayerId", *placed},
                              {"actionId", invoke},
                              {"invocationKey", "k"}},
                             "/interactionNode/id");
    if (!prepared) return false;
    child = *prepared;
    return true;
  }

  // Unlike the first and the runner, this interaction is never submitted. It moves its current
  // state to the question's layer instead and so stays open for an answer.
  bool author_asker() {
    auto made = create("asker", "Ask me", "agent-asker");
    if (!made) return false;
    asker = *made;
    // Copied right after `create`, while `epoch_` still belongs to this token's binding.
    asker_epoch = epoch_;
    auto shown = node("agent-asker", "asker");
    if (!shown) return false;
    auto placed = layer("agent-asker", "ask", *shown);
    if (!placed) return false;
    asker_layer = *placed;
    auto asked = authored("question", "/api/graph/actions", "agent-asker",
                          {{"clientKey", "say"},
                           {"sourceNodeId", *shown},
                           {"sourceLayerId", asker_layer},
                           {"kind", "input"},
                           {"label", "Say"},
                           {"control", "text"},
                           {"prompt", "Say it"}},
                          "/action/id");
    if (!asked) return false;
    question = *asked;
    if (!root("agent-asker", asker, asker_layer)) return false;
    // Revision 0 is expected because nothing has moved this interaction's current state before.
    // The layer must already exist, so this is the last request.
    return step("advance", "POST", "/api/graph/current/transitions", "agent-asker",
                {{"expectedRevision", 0},
                 {"operationKey", "advance-1"},
                 {"transition", {{"kind", "advance"}, {"layerId", asker_layer}}}})
        .has_value();
  }

  // Posts one body and takes the new id from the answer at `pointer`. A request that fails gives
  // nullopt with `failure` set; an answer that lacks the id throws from `at` instead.
  std::optional<std::int64_t> authored(const std::string& name, const std::string& route,
                                       std::optional<std::string_view> token, const Json& body,
                                       std::string_view pointer) {
    const auto answer = step(name, "POST", route, token, body);
    if (!answer) return std::nullopt;
    return answer->at(Json::json_pointer(std::string(pointer))).get<std::int64_t>();
  }

  std::uint64_t epoch_ = 0;
};

}  // namespace vostrek::app_server::runtime_control_conversation

// vostrek-demo-harness: a harness service of our own for trying Vostrek
// without the real one. It reads its control token on standard input,
// prints {"url": ...} as its ready line, and answers the app server as the
// harness service would: sessions, execution leases granted for exactly the
// plan asked for, and a completion whose "agent" authors one node, a
// laid-out layer showing it and the root action opening it with the run's
// graph token, submits, and answers the submitted output. It stops when its
// standard input ends. Requests without its token are refused.
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/runtime/harness/execution_digests.h"
#include "support/json/record.h"
#include "support/text/constant_time.h"
#include "testing/raw_http.h"
#include "testing/scripted_harness.h"

namespace {

using Json = nlohmann::json;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;
namespace harness_routes = vostrek::testing::harness_routes;
namespace harness_answers = vostrek::testing::harness_answers;
namespace product = vostrek::app_server::product;
namespace runtime = vostrek::app_server::runtime;
namespace json = vostrek::json;

// Gives the harness's own refusals one body shape, so a 401 reads
// {"error":{"code":"unauthorized","message":"..."}}. The body goes through Json rather than string
// joining, which keeps quotes in a message escaped.
ScriptedAnswer refusal(unsigned status, std::string_view code, std::string_view message) {
  return ScriptedAnswer::json(status, Json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

// The lease grant for exactly the plan and policy asked for, its digests
// computed as the app server computes them.
ScriptedAnswer admission(const SeenRequest& seen) {
  // One counter for the whole process, so lease ids do not repeat while it runs. It is atomic so
  // that admissions answered at the same time still get different numbers.
  static std::atomic<std::uint64_t> leases{0};
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // check turns into a 400.
  const Json body = Json::parse(seen.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("modelPlan") || !body.contains("harnessPolicy")) {
    return refusal(400, "invalid_request", "an admission names its modelPlan and harnessPolicy");
  }
  auto plan = json::read_value<product::ExecutionModelPlan>(body.at("modelPlan"), json::Profile::app);
  auto policy = json::read_value<product::ExecutionHarnessPolicy>(body.at("harnessPolicy"), json::Profile::app);
  if (!plan || !policy) return refusal(400, "invalid_request", "the model plan or harness policy does not read");
  // Copies a requested route field by field and adds only the adapter version. That "1" is the
  // same version the answer states at its top level, so the two must change together.
  const auto route = [](const product::ExecutionModelRoute& r) {
    return product::AdmittedExecutionModelRoute{.roles = r.roles,
                                                .provider_id = r.provider_id,
                                                .adapter_id = r.adapter_id,
                                                .access_contract = r.access_contract,
                                                .model_id = r.model_id,
                                                .adapter_implementation_version = "1"};
  };
  // Computed before the admitted plan is built, because the plan carries this digest as one of its
  // fields.
  auto policy_digest = runtime::execution_harness_policy_digest(*policy);
  if (!policy_digest) return refusal(400, "invalid_request", "the harness policy has no digest");
  product::AdmittedExecutionModelPlan admitted{.schema_version = plan->schema_version,
                                               .family_id = plan->family_id,
                                               .family_revision = plan->family_revision,
                                               .orchestrator = route(plan->orchestrator),
                                               .roster = {},
                                               .harness_policy_digest = std::move(*policy_digest),
                                               .digest = {}};
  for (const auto& member : plan->roster) admitted.roster.push_back(route(member));
  // The digest is taken only once the roster is filled, so the function is handed the complete
  // plan. Its own digest field is still empty at this call and is set from the result.
  auto digest = runtime::admitted_model_plan_digest(admitted);
  if (!digest) return refusal(400, "invalid_request", "the model plan has no digest");
  admitted.digest = std::move(*digest);
  // Doubled braces are literal braces to fmt. The first grant therefore reads
  // {"executionLeaseId":"demo-lease-1","adapterImplementationVersion":"1","admittedPlan":{...}},
  // with the plan inserted as JSON text and not as a quoted string.
  return ScriptedAnswer::json(201, fmt::format(R"({{"executionLeaseId":"demo-lease-{}",)"
                                               R"("adapterImplementationVersion":"1","admittedPlan":{}}})",
                                               ++leases, json::write_text(admitted)));
}

// The graph server the run was handed, on the loopback interface only.
std::optional<std::uint16_t> loopback_port(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  while (url.ends_with('/')) url.remove_suffix(1);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(url.data(), url.data() + url.size(), port);
  // Parsing into 16 bits makes 70000 an out-of-range error, and an empty rest is an error too. The
  // end check refuses leftovers such as "8123/api", and port 0 is no port to connect to.
  if (error != std::errc{} || end != url.data() + url.size() || port == 0) return std::nullopt;
  return port;
}

// The agent inside the harness, writing with the run's graph token.
class Agent {
 public:
  // The node is the one the completion request named. It becomes the source of the root action and
  // the node submitted at the end, not the node the agent creates.
  Agent(std::uint16_t port, std::string token, std::int64_t node)
      : port_(port), token_(std::move(token)), node_(node) {}

  // The submitted output, or why the work stopped.
  std::expected<Json, std::string> answer() const {
    // The four posts must keep this order, since the layer needs the new node's id and the action
    // needs the layer's id. The first failure ends the work, and what was already posted is not
    // taken back.
    auto node = post("/api/graph/nodes", {{"clientKey", "answer"},
                                          {"kind", "concept"},
                                          {"icon", "box"},
                                          {"title", "Answer"},
                                          {"detail", "The demo harness answered this message."}});
    if (!node) return std::unexpected(node.error());
    const Json shown = node->at("node").at("id");
    // The layer shows the single new node, so the same id appears in both "nodes" and
    // "placements". The edges are written as Json::array() because empty braces would not produce
    // a JSON array.
    auto layer = post(
        "/api/graph/layers",
        {{"clientKey", "answer"},
         {"nodes", {shown}},
         {"edges", Json::array()},
         {"layout",
          {{"version", 1}, {"edgeShape", "straight"}, {"placements", {{{"nodeId", shown}, {"x", 0.5}, {"y", 0.5}}}}}}});
    if (!layer) return std::unexpected(layer.error());
    // This ties the new layer to the run: the action starts at the run's own node and leads to the
    // layer just created.
    auto root = post("/api/graph/actions", {{"clientKey", "root"},
                                            {"sourceNodeId", node_},
                                            {"kind", "navigate"},
                                            {"relation", "expand"},
                                            {"label", "Open"},
                                            {"targetLayerId", layer->at("layer").at("id")}});
    if (!root) return std::unexpected(root.error());
    // Submitting comes last, after everything the output refers to exists. The server's answer to
    // it is handed back unchanged as the output of the completion.
    return post("/api/graph/submit", {{"nodeId", node_}});
  }

 private:
  // Sends one authorized JSON request and waits for its answer. Each kind of failure becomes a
  // sentence that starts with the route, so the line on standard error shows which step stopped.
  std::expected<Json, std::string> post(std::string_view target, const Json& body) const {
    const auto request = vostrek::testing::request_text(
        "POST", target, {"Authorization: Bearer " + token_, "Content-Type: application/json"}, body.dump());
    const auto response = vostrek::testing::send_request(port_, request);
    if (!response) return std::unexpected(fmt::format("POST {}: no answer from the graph server", target));
    // Only 200 counts as success; even a 201 would stop the agent, with the status and body kept
    // in the reason.
    if (response->status != 200) {
      return std::unexpected(fmt::format("POST {}: {} {}", target, response->status, response->body));
    }
    Json parsed = Json::parse(response->body, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(fmt::format("POST {}: the answer is not JSON", target));
    return parsed;
  }

  std::uint16_t port_;
  std::string token_;
  std::int64_t node_;
};

// Checks the graph handle, then runs the agent to its end before answering, so the request stays
// open during all the graph posts.
ScriptedAnswer completion(const SeenRequest& seen) {
  const Json body = Json::parse(seen.body, nullptr, false);
  const Json* graph = body.is_object() && body.contains("graph") ? &body.at("graph") : nullptr;
  // The object check comes first because value() throws on anything else. A missing key reads as
  // null, so an absent member and one of the wrong type fail the same way.
  if (graph == nullptr || !graph->is_object() || !graph->value("url", Json()).is_string() ||
      !graph->value("token", Json()).is_string() || !graph->value("nodeId", Json()).is_number_integer()) {
    return refusal(400, "invalid_request", "a completion names its graph url, token and nodeId");
  }
  const auto port = loopback_port(graph->at("url").get<std::string>());
  if (!port) return refusal(400, "invalid_request", "the graph server must be on 127.0.0.1");
  const Agent agent(*port, graph->at("token").get<std::string>(), graph->at("nodeId").get<std::int64_t>());
  auto output = agent.answer();
  // The detailed reason goes to standard error only; the caller gets a general 502 execution
  // failure.
  if (!output) {
    std::cerr << "vostrek-demo-harness: the agent stopped: " << output.error() << std::endl;
    return harness_answers::failure(502, "execution", "unknown");
  }
  return harness_answers::output(output->dump());
}

// Derives the session id from the thread alone, so asking again for thread 42 gives
// "demo-session-42" again. Nothing is stored. A body without an integer threadId falls back to the
// plain "demo-session".
std::string session_of(const SeenRequest& seen) {
  const Json body = Json::parse(seen.body, nullptr, false);
  if (body.is_object() && body.value("threadId", Json()).is_number_integer()) {
    return "demo-session-" + std::to_string(body.at("threadId").get<std::int64_t>());
  }
  return "demo-session";
}

}  // namespace

// Reads the token, registers the routes, prints the ready line and then waits for standard input
// to close. A missing or short token exits with 2 before any harness is created.
int main() {
  std::string token;
  if (!std::getline(std::cin, token)) {
    std::cerr << "vostrek-demo-harness: expected the control token on standard input" << std::endl;
    return 2;
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  // Measured after the trailing carriage returns and spaces are gone, so padding does not count
  // towards the 32.
  if (token.size() < 32) {
    std::cerr << "vostrek-demo-harness: the control token must be at least 32 characters" << std::endl;
    return 2;
  }

  // Declared after the token, so it is destroyed first. The registered answers hold the token by
  // reference and need it for as long as the harness can call them.
  vostrek::testing::ScriptedHarness harness;
  // Every answer first checks the caller's token.
  const auto guarded = [&token](auto respond) {
    return [&token, respond](const SeenRequest& seen) {
      // A request without a bearer token is refused before the comparison. Comparing in constant
      // time keeps the response time from showing how much of a guess matched.
      if (!seen.bearer || !vostrek::text::equal_in_constant_time(*seen.bearer, token)) {
        return refusal(401, "unauthorized", "a valid harness control token is required");
      }
      return respond(seen);
    };
  };
  harness.on(harness_routes::open_session, guarded([](const SeenRequest& seen) {
               return ScriptedAnswer::json(201, Json{{"harnessSessionId", session_of(seen)}}.dump());
             }));
  harness.on(harness_routes::admit, guarded(admission));
  // Admission keeps no record of its leases, so there is nothing to free and any release succeeds.
  harness.on(harness_routes::release, guarded([](const SeenRequest&) { return ScriptedAnswer::json(200, "{}"); }));
  // This request names its thread in the path. After "/sessions/" is cut from "/sessions/42/...",
  // the text up to the next slash is "42", giving the same "demo-session-42" that session_of
  // builds from a body.
  harness.on(harness_routes::approval_events, guarded([](const SeenRequest& seen) {
               const auto thread = seen.path.substr(std::string_view("/sessions/").size());
               return harness_answers::approval_snapshot("demo-session-" + thread.substr(0, thread.find('/')), 0);
             }));
  harness.on(harness_routes::cancel, guarded([](const SeenRequest&) { return harness_answers::cancelled(false); }));
  // The agent writes to the graph server while other requests are answered.
  harness.on_held(harness_routes::complete, guarded(completion));

  // Printed only after the routes are registered, so whoever reads the address can call at once.
  // std::endl flushes, without which the line could sit in the buffer while main waits below.
  std::cout << Json{{"url", harness.url("")}}.dump() << std::endl;
  // The desktop host's stop request: the end of standard input.
  for (std::string ignored; std::getline(std::cin, ignored);) {
  }
  return 0;
}

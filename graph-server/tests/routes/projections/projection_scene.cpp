/*
 * Sets up a server with one interaction that holds a live and a revoked graph token, then lets
 * tests send requests as different callers and change the stored state. The tokens named by
 * refused_callers exist only once the constructor has run to its end. Requests and stops go
 * through the server, while published completions and import marks are written to its database
 * with SQL. A revocation or stop that is not answered with 200 throws.
 */
#include "routes/projections/projection_scene.h"

#include <stdexcept>

#include <fmt/format.h>

#include "fixtures/control_call.h"
#include "fixtures/current_scenario.h"
#include "fixtures/store_file.h"

namespace vostrek::graph_server::testing {

ProjectionScene::ProjectionScene(const std::vector<std::string>& options) : at(options) {
  // A port of 0 leaves the scene without tokens and agent_interaction at 0, and nothing is thrown,
  // so a test has to check the port itself.
  if (at.server.port == 0) return;
  agent_interaction = at.interaction(5);
  at.mint(agent_interaction, "revoked");
  const auto revoked = control_call(at.server, "DELETE", "/api/control/capabilities", R"({"graphToken":"revoked"})");
  if (!revoked || revoked->status != 200) throw std::runtime_error("token not revoked");
  at.mint(agent_interaction, "agent");
}

std::vector<Caller> ProjectionScene::refused_callers() {
  return {{"no token", std::nullopt},
          {"a wrong token", "not-the-control-token"},
          {"a graph token", "agent"},
          {"a revoked graph token", "revoked"}};
}

std::optional<RawResponse> ProjectionScene::call(std::string_view method, std::string_view target,
                                                 std::string_view body, const std::optional<Caller>& caller) const {
  // No caller means the control token is sent; a caller without a token sends no authorization
  // header.
  if (!caller) {
    std::vector<std::string> headers{"Authorization: Bearer " + std::string(test_control_token)};
    if (!body.empty()) headers.emplace_back("Content-Type: application/json");
    return at.server.request(method, target, headers, body);
  }
  if (!caller->token) return at.call(method, target, std::nullopt, body);
  return at.call(method, target, *caller->token, body);
}

void ProjectionScene::stop(std::int64_t interaction, std::uint64_t revision) const {
  const auto answer =
      control_call(at.server, "POST", fmt::format("/api/control/interactions/{}/current/transitions", interaction),
                   transition_body(revision, fmt::format("stop-{}", interaction), stop_transition()));
  if (!answer || answer->status != 200) {
    throw std::runtime_error("stop refused: " + (answer ? answer->body : std::string("no answer")));
  }
}

vostrek::testing::PublishedCompletion ProjectionScene::publish(std::optional<std::int64_t> project,
                                                               std::int64_t thread) const {
  const std::string db = database();
  return vostrek::testing::publish_completion([&](std::string_view sql) { return insert_row(db, std::string(sql)); },
                                              [&](std::string_view sql) { write_sql(db, std::string(sql)); }, project,
                                              thread);
}

void ProjectionScene::import_thread(std::optional<std::int64_t> project, std::int64_t thread) const {
  // The thread fills two places and a missing project becomes the bare word NULL: thread 3 without
  // a project gives ('import-3','sha',NULL,3,...).
  write_sql(database(),
            fmt::format("INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at) "
                        "VALUES ('import-{1}','sha',{0},{1},'2026-01-01T00:00:00Z')",
                        project ? std::to_string(*project) : "NULL", thread));
}

std::string unauthorized() { return refusal("unauthorized", "A valid bearer token is required."); }

}  // namespace vostrek::graph_server::testing

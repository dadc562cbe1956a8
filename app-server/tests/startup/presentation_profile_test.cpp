// The personal presentation profile as start-up brings it in line with the
// real graph server: every unretired version published there and recorded
// once in a product database on disk, a second start that writes nothing,
// and the refusals of a recorded identity that does not fit.
#include "app_server/startup/presentation_profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/graph/presentation_graph_fixture.h"
#include "storage/sqlite/product_rows.h"
#include "testing/sql_rows.h"

namespace vostrek::app_server::startup {
namespace presentation_profile_test {

using runtime::presentation_fixture::Graph;
using runtime::presentation_fixture::Json;
using runtime::presentation_fixture::run;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
using Rows = std::vector<std::string>;

const ScriptedRoute submit_route{"POST", "/api/graph/submit"};
const ScriptedRoute bind_route{"POST", "/api/control/capabilities"};

const std::string conflict = "personal presentation conflict: ";

// Each version's key, whether both ids are set, when it was published and
// whether it is retired, by key.
constexpr const char* versions_sql =
    "SELECT version_key,graph_node_id IS NOT NULL AND root_layer_id IS NOT NULL,published_at,retired "
    "FROM personal_presentation_versions ORDER BY version_key";

// The profile interaction of each version as the publication left it.
constexpr const char* interactions_sql =
    "SELECT version.version_key,interaction.completion_status,interaction.graph_node_id=version.graph_node_id,"
    "interaction.harness_configuration_name,interaction.harness_configuration_digest,"
    "interaction.effective_execution_digest,interaction.effective_permission_receipt_json,"
    "interaction.completion_error FROM personal_presentation_versions version "
    "JOIN interactions interaction ON interaction.id=version.profile_interaction_id ORDER BY version.version_key";

class PresentationProfileStartup : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  }

  // "ok", or the start-up error's text.
  std::string ensure(std::string published_at = "1500") {
    auto clock = [published_at] { return published_at; };
    auto done = run(ensure_personal_presentation_profile(graph.client, *store, clock));
    return done ? "ok" : done.error().message();
  }

  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }

  // The requests the forwarder saw from `from` on, as "METHOD path".
  std::vector<std::string> seen_since(std::size_t from) const {
    const auto all = graph.seen();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  Graph graph;
};

bool authors(const std::vector<std::string>& requests) {
  for (const auto& r : requests) {
    if (r.starts_with("POST /api/graph/") || r == "POST /api/control/capabilities") return true;
  }
  return false;
}

TEST_F(PresentationProfileStartup, FirstStartPublishesEveryVersionAndTheSecondWritesNothing) {
  const Rows unpublished = rows(versions_sql);
  ASSERT_FALSE(unpublished.empty());
  ASSERT_EQ(ensure("1500"), "ok");

  Rows published;
  Rows accepted;
  for (const auto& row : unpublished) {
    const std::string key = row.substr(0, row.find('|'));
    published.push_back(key + "|1|1500|0");
    accepted.push_back(key + "|accepted|1|personal-presentation-profile|sha256:" + key + "|sha256:" + key + "|{}|NULL");
  }
  EXPECT_EQ(rows(versions_sql), published);
  EXPECT_EQ(rows(interactions_sql), accepted);

  // What is recorded is what the graph server accepted and published.
  for (const auto& row : rows("SELECT graph_node_id,root_layer_id FROM personal_presentation_versions")) {
    const std::string node = row.substr(0, row.find('|'));
    const std::string layer = row.substr(row.find('|') + 1);
    const auto closure =
        Graph::answer(graph.server.control("GET", "/api/control/interactions/" + node + "/accepted-closure"));
    ASSERT_FALSE(closure.is_discarded()) << node;
    EXPECT_EQ(std::to_string(closure.at("rootLayerId").get<std::int64_t>()), layer);
    const auto output = rows("SELECT completion_output_json FROM interactions WHERE graph_node_id=" + node).at(0);
    EXPECT_EQ(std::to_string(Json::parse(output).at("nodeId").get<std::int64_t>()), node);
  }

  // The second start confirms each version: nothing authored, nothing
  // rewritten, not even the publication time.
  const Rows interactions = rows("SELECT * FROM interactions ORDER BY id");
  const auto before = graph.seen().size();
  ASSERT_EQ(ensure("9999"), "ok");
  EXPECT_FALSE(authors(seen_since(before)));
  EXPECT_EQ(rows(versions_sql), published);
  EXPECT_EQ(rows("SELECT * FROM interactions ORDER BY id"), interactions);
}

// Versions are walked in the order of their profile interactions; the first
// refusal ends the start and leaves the versions before it recorded.
TEST_F(PresentationProfileStartup, ARecordedIdentityThatDoesNotFitEndsTheStart) {
  const std::string v0 = "personal-presentation-v0";
  const std::string v1 = "personal-presentation-v1";
  exec("PRAGMA ignore_check_constraints=ON");
  struct Case {
    const char* name;
    std::string prepare;  // SQL run before the start
    std::string error;
    Rows recorded;     // the versions recorded by the refused start
    std::string undo;  // SQL that brings the rows back
  };
  const std::vector<Case> cases = {
      {"another node recorded for the second version",
       "UPDATE personal_presentation_versions SET graph_node_id=900001,root_layer_id=900002,published_at='1' "
       "WHERE version_key='" +
           v1 + "'",
       conflict + "personal presentation version " + v1 + " is immutable",
       {v0},
       "UPDATE personal_presentation_versions SET graph_node_id=NULL,root_layer_id=NULL,published_at=NULL"},
      {"a node without its root layer",
       "UPDATE personal_presentation_versions SET graph_node_id=900001 WHERE version_key='" + v1 + "'",
       conflict + "personal presentation version identity is partially populated",
       {v0},
       "UPDATE personal_presentation_versions SET graph_node_id=NULL,root_layer_id=NULL,published_at=NULL"},
      {"a version this build does not define comes first",
       "INSERT INTO interactions(id,thread_id,sequence,text,created_at,completion_status,permission_profile_id) "
       "VALUES (-90,-1,0,'Personal presentation V9','0','profile_pending','auto');"
       "INSERT INTO personal_presentation_versions(version_key,profile_interaction_id) "
       "VALUES ('personal-presentation-v9',-90)",
       "runtime configuration error: unknown personal presentation version personal-presentation-v9",
       {},
       "DELETE FROM personal_presentation_versions WHERE version_key='personal-presentation-v9';"
       "DELETE FROM interactions WHERE id=-90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.prepare);
    EXPECT_EQ(ensure(), c.error);
    EXPECT_EQ(rows("SELECT version_key FROM personal_presentation_versions WHERE published_at='1500'"), c.recorded);
    exec(c.undo);
  }
  exec("PRAGMA ignore_check_constraints=OFF");

  // The first two versions were published on the graph side by the refused
  // starts: they are found there and recorded without a token to author.
  const auto before = graph.forwarder.requests(bind_route).size();
  ASSERT_EQ(ensure(), "ok");
  EXPECT_EQ(graph.forwarder.requests(bind_route).size() - before, rows(versions_sql).size() - 2);
  EXPECT_EQ(rows("SELECT count(*) FROM personal_presentation_versions WHERE published_at IS NULL"), Rows{"0"});
}

TEST_F(PresentationProfileStartup, AGraphOutputThatDisagreesWithItsIdentityIsNotRecorded) {
  // The submission's answer names another node than the one published.
  graph.forwarder.rewrite(
      submit_route,
      [](const auto&, ScriptedAnswer real) {
        Json output = Json::parse(real.body);
        output["nodeId"] = output.at("nodeId").get<std::int64_t>() + 1000;
        real.body = output.dump();
        return real;
      },
      1);
  EXPECT_EQ(ensure(), conflict + "completion output does not match the published version identity");
  EXPECT_EQ(rows("SELECT count(*) FROM personal_presentation_versions WHERE published_at IS NOT NULL"), Rows{"0"});
  EXPECT_EQ(rows("SELECT completion_status FROM interactions WHERE id=-1"), Rows{"profile_pending"});

  // The graph server's own output is right: the next start records it and
  // binds no authoring token for that version.
  const auto before = graph.forwarder.requests(bind_route).size();
  ASSERT_EQ(ensure(), "ok");
  EXPECT_EQ(graph.forwarder.requests(bind_route).size() - before, rows(versions_sql).size() - 1);
}

TEST_F(PresentationProfileStartup, AProfileInteractionNoLongerPendingKeepsItsRow) {
  exec("UPDATE interactions SET completion_status='failed',completion_error='gone' WHERE id=-1");
  const Rows before = rows("SELECT * FROM interactions WHERE id=-1");
  ASSERT_EQ(ensure(), "ok");
  EXPECT_EQ(rows("SELECT published_at FROM personal_presentation_versions WHERE profile_interaction_id=-1"),
            Rows{"1500"});
  EXPECT_EQ(rows("SELECT * FROM interactions WHERE id=-1"), before);
}

TEST_F(PresentationProfileStartup, RetiredVersionsAskNothingButThePolicyRowIsRequired) {
  exec("UPDATE personal_presentation_versions SET retired=1");
  const Rows versions = rows(versions_sql);
  ASSERT_EQ(ensure(), "ok");
  EXPECT_EQ(graph.seen(), std::vector<std::string>{});
  EXPECT_EQ(rows(versions_sql), versions);

  const Rows policy = rows("SELECT profile_thread_id,active_version_key FROM personal_presentation_policy");
  ASSERT_EQ(policy.size(), 1u);
  exec("DELETE FROM personal_presentation_policy");
  const std::string failed = ensure();
  EXPECT_TRUE(failed.starts_with("database operation failed: ")) << failed;
  EXPECT_EQ(graph.seen(), std::vector<std::string>{});
  const auto bar = policy[0].find('|');
  exec("INSERT INTO personal_presentation_policy(singleton,profile_thread_id,active_version_key) VALUES (1," +
       policy[0].substr(0, bar) + ",'" + policy[0].substr(bar + 1) + "')");
  exec("UPDATE personal_presentation_versions SET retired=0");
}

}  // namespace presentation_profile_test
}  // namespace vostrek::app_server::startup

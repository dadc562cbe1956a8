// POST "/api/control/conversation-import-stages/{import_id}/finalize".
// Against the real program: an exported conversation staged through the
// staging routes is finalised, read back through the read routes, found by
// search, and answered again with the same receipt. In process on the same
// store: a failure just before the commit leaves no row of the thread and
// nothing in the index.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/control_call.h"
#include "fixtures/current_scenario.h"
#include "fixtures/dodovad_index.h"
#include "fixtures/import_fixture.h"
#include "graph/database.h"
#include "graph/import/finalize.h"

namespace vostrek::graph_server {
namespace routes_imports_finalize_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::vector<std::string> current_switches = {"--temporal-schema-read", "--temporal-root-current-write"};

std::string finalize_path(std::string_view import_id) {
  return fmt::format("/api/control/conversation-import-stages/{}/finalize", import_id);
}

Json body_of(const std::optional<testing::RawResponse>& answer, unsigned status = 200) {
  EXPECT_TRUE(answer);
  if (!answer) return nullptr;
  EXPECT_EQ(answer->status, status) << answer->body;
  return Json::parse(answer->body, nullptr, false);
}

// The first element of `list` whose `member` equals `value`.
Json find(const Json& list, std::string_view member, const Json& value) {
  for (const Json& item : list) {
    if (item.contains(member) && item.at(std::string(member)) == value) return item;
  }
  ADD_FAILURE() << "no element with " << member << " = " << value.dump();
  return Json::object();
}

class FinalizeImportRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_ = new testing::CurrentScenario(current_switches); }
  static void TearDownTestSuite() { delete s_; }
  void SetUp() override { ASSERT_TRUE(s_->ready) << s_->at.server.process->read_stderr_to_end(1s); }

  static std::optional<testing::RawResponse> control(std::string_view method, std::string_view target,
                                                     std::string_view body = {}) {
    return testing::control_call(s_->at.server, method, target, body);
  }

  static testing::CurrentScenario* s_;
};

testing::CurrentScenario* FinalizeImportRoute::s_ = nullptr;

TEST_F(FinalizeImportRoute, AStagedConversationBecomesReadOnlyGraphThatReadsAndSearchesLikeAnyOther) {
  const testing::ImportFixture fixture = testing::export_fixture(
      {.import_id = "garden", .project = 4, .thread = 3, .node_count = 3, .unanswered_turn = true});
  testing::stage_through_routes(s_->at.server, fixture);

  const auto first = control("POST", finalize_path("garden"));
  Json receipt = body_of(first);
  ASSERT_TRUE(receipt.is_object());
  // A generic value: members sorted at every depth.
  EXPECT_EQ(first->body, receipt.dump());
  EXPECT_EQ(receipt["importId"], "garden");
  // Nothing was skipped, so the list is left out.
  EXPECT_FALSE(receipt.contains("skippedSubmittedInputs"));
  ASSERT_EQ(receipt["turns"].size(), 3u);
  Json& asked = receipt["turns"][0];
  Json& invoked = receipt["turns"][1];
  Json& thanked = receipt["turns"][2];
  EXPECT_EQ(asked["sourceTurnId"], "turn-0");
  EXPECT_TRUE(thanked["graphNodeId"].is_number_integer());
  EXPECT_TRUE(thanked["output"].is_null());
  EXPECT_TRUE(thanked["rootLayerId"].is_null());
  const std::int64_t asked_node = asked["graphNodeId"].get<std::int64_t>();
  const std::int64_t invoked_node = invoked["graphNodeId"].get<std::int64_t>();

  // The receipt's outputs are what the output route reads.
  for (Json* turn : {&asked, &invoked}) {
    Json output = body_of(
        control("GET", fmt::format("/api/control/interactions/{}/output", (*turn)["graphNodeId"].get<std::int64_t>())));
    EXPECT_EQ(output, (*turn)["output"]);
    EXPECT_EQ(output["rootLayer"]["layer"]["id"], (*turn)["rootLayerId"]);
  }

  // The first answer's closure: its layer of beds with their edges and
  // placements, then the detail layer it navigates to; the invoke leads to
  // the second turn's answer.
  Json closure = body_of(control("GET", fmt::format("/api/control/interactions/{}/accepted-closure", asked_node)));
  ASSERT_EQ(closure["layers"].size(), 2u);
  Json& beds = closure["layers"][0];
  ASSERT_EQ(beds["nodes"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(beds["nodes"][i]["title"], testing::fixture_node_title(i));
  EXPECT_EQ(beds["edges"].size(), 2u);
  EXPECT_EQ(beds["layer"]["layout"]["placements"].size(), 3u);
  EXPECT_EQ(find(beds["actions"], "label", "Grow more")["targetLayerId"], invoked["rootLayerId"]);
  Json& detail = closure["layers"][1];
  ASSERT_EQ(detail["nodes"].size(), 1u);

  // The answer to the question shown without it, and the attached context.
  Json children = body_of(control("GET", fmt::format("/api/control/interactions/{}/input-children", invoked_node)));
  ASSERT_EQ(children["children"].size(), 1u);
  Json contexts = body_of(control("GET", fmt::format("/api/control/interactions/{}/context-actions", invoked_node)));
  EXPECT_EQ(contexts["actions"].size(), 1u);

  // The staged bytes behind the detail image and the image icon.
  const std::int64_t photographed = beds["nodes"][0]["id"].get<std::int64_t>();
  const std::int64_t iconic = detail["nodes"][0]["id"].get<std::int64_t>();
  Json photo = body_of(control(
      "GET", fmt::format("/api/control/nodes/{}/detail-assets/{}", photographed, testing::ImportFixture::photo_asset)));
  EXPECT_EQ(photo["contentBase64"], fixture.contents[0].content_base64);
  Json icon = body_of(control(
      "GET", fmt::format("/api/control/nodes/{}/detail-assets/{}", iconic, testing::ImportFixture::icon_asset)));
  EXPECT_EQ(icon["contentBase64"], fixture.contents[1].content_base64);

  // A reader elsewhere in the project finds the imported beds.
  Json created{{"projectId", 4}, {"threadId", 2}, {"text", "Where are the beds?"}, {"mintCapability", false}};
  Json made = body_of(control("POST", "/api/control/interactions", created.dump()));
  s_->at.mint(made["node"]["id"].get<std::int64_t>(), "reader");
  const Json query{{"queryContractVersion", 1},
                   {"query", "MATCH (c:Content) RETURN c.title AS title ORDER BY title LIMIT 8"},
                   {"target", {{"id", 3}, {"scope", "thread"}}}};
  Json found = body_of(s_->at.call("POST", "/api/graph/search", "reader", query.dump()));
  // The interactions of the answered turns and every node of their answers.
  Json titles = Json::array();
  for (const std::string& title :
       {testing::fixture_node_title(0), testing::fixture_node_title(1), testing::fixture_node_title(2),
        std::string("Grow more"), std::string("Harvest plan"), std::string("Leaf detail"),
        std::string("Plan the garden")}) {
    titles.push_back(Json::array({{{"type", "string"}, {"value", title}}}));
  }
  EXPECT_EQ(found["rows"], titles);

  // Finalising again answers the same receipt.
  const auto again = control("POST", finalize_path("garden"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
  EXPECT_EQ(again->body, first->body);
}

TEST_F(FinalizeImportRoute, TheTokenIsCheckedAndAnUnknownImportIsAStorageFailure) {
  const auto without = s_->at.server.request("POST", finalize_path("garden"));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401u);
  EXPECT_EQ(without->body, R"({"error":{"code":"unauthorized","message":"A valid bearer token is required."}})");
  const auto unknown = control("POST", finalize_path("never-staged"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 500u);
  EXPECT_EQ(Json::parse(unknown->body)["error"]["code"], "internal");
}

// Staged through the program's routes, finalised in process on the same
// store with a real index.
TEST(FinalizeImportInProcess, AFailureJustBeforeTheCommitLeavesNoRowAndNothingInTheIndex) {
  auto server = testing::RunningServer::start();
  ASSERT_NE(server.port, 0);
  testing::stage_through_routes(server, testing::export_fixture({.import_id = "garden", .thread = 3}));
  ASSERT_TRUE(server.stop());

  testing::DodovadIndex index;
  ASSERT_TRUE(index.index);
  auto database = graph::GraphDatabase::open_with_index(server.database(), index.index);
  ASSERT_TRUE(database) << database.error().display();
  const auto rows_of_thread = [&] {
    auto connection = database->store().acquire_sync();
    auto statement = connection->prepare(
        "SELECT (SELECT count(*) FROM nodes WHERE thread_id=3)+(SELECT count(*) FROM layers WHERE thread_id=3)+"
        "(SELECT count(*) FROM edges WHERE thread_id=3)+(SELECT count(*) FROM actions WHERE thread_id=3)");
    auto row = statement->step();
    return *(*row)->get<std::int64_t>(0);
  };

  graph::import::FinalizeOptions failing;
  failing.before_commit = [] {
    return graph::GraphResult<void>(std::unexpected(graph::GraphError::internal("injected before the commit")));
  };
  auto failed = index.run(graph::import::finalize_imported_conversation(*database, "garden", std::move(failing)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "graph engine failed: injected before the commit");
  EXPECT_EQ(rows_of_thread(), 0);
  EXPECT_TRUE(index.contents().empty());

  auto finalized = index.run(graph::import::finalize_imported_conversation(*database, "garden"));
  ASSERT_TRUE(finalized) << finalized.error().display();
  EXPECT_GT(rows_of_thread(), 0);
  EXPECT_FALSE(index.contents().empty());
}

}  // namespace routes_imports_finalize_test
}  // namespace vostrek::graph_server

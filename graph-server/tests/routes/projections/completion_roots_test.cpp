// Which accepted completions changed their root after acceptance, from
// outside: a resolved invoke, a replaced presentation, an attached navigate
// action, a draft root action and an imported thread, each asked alone and
// all together, and every refused caller and body.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "fixtures/store_file.h"
#include "routes/projections/projection_scene.h"

namespace vostrek::graph_server {
namespace routes_projections_completion_roots_test {

using namespace std::chrono_literals;
using testing::finding;

constexpr std::string_view resolved_route = "/api/control/resolved-invoke-roots";
constexpr std::string_view attached_route = "/api/control/attached-navigation-roots";

// An empty vector yields `{"completionIds":[]}`, as the join writes nothing between the brackets.
std::string body(const std::vector<std::int64_t>& ids) {
  return fmt::format(R"({{"completionIds":[{}]}})", fmt::join(ids, ","));
}

// Each stored id stands for one kind of change, made by writing rows straight into the database
// after a normal publication. The tests then ask both routes which of these ids they list.
class CompletionRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(s_.at.server.port, 0) << s_.at.server.process->read_stderr_to_end(1s);
    const std::string db = s_.database();
    // Records that the invoke action `p.run` was resolved. The later interaction goes into the
    // thread of the completion, looked up from its source node, and the transition targets the
    // completion's own layer, so no further layer is created.
    const auto resolve = [&](const vostrek::testing::PublishedCompletion& p) {
      // The later interaction that resolved the invoke, into a layer.
      const auto later = testing::insert_row(
          db, fmt::format("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state) VALUES "
                          "(7,{},'user-interaction','user','Later','Later','accepted')",
                          testing::read_integer(db, fmt::format("SELECT thread_id FROM nodes WHERE id={}", p.source))));
      testing::write_sql(db, fmt::format("INSERT INTO invoke_resolution_transitions(action_id,interaction_node_id,"
                                         "target_layer_id) VALUES ({},{},{})",
                                         p.run, later, p.layer));
    };
    // Only the second node gets a revision row, which is enough for the attached route to list the
    // whole completion.
    const auto present = [&](const vostrek::testing::PublishedCompletion& p) {
      testing::write_sql(
          db, fmt::format("INSERT INTO node_presentation_revisions(node_id,revision) VALUES ({},2)", p.other_node));
    };
    const auto resolved = s_.publish(7, 70);
    resolve(resolved);
    const auto presented = s_.publish(7, 71);
    present(presented);
    // This completion lives in a standalone thread, so its row also shows that the attached route
    // does not need a project.
    const auto attached = s_.publish(std::nullopt, 90);
    // The action must be inserted first, because the two rows below both refer to its id. It
    // starts at the first node and leads back to the layer that shows it.
    const auto navigate = testing::insert_row(
        db, fmt::format("INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,"
                        "label,client_key,relation,target_layer_id) VALUES (NULL,90,{0},'accepted',{1},'navigate',"
                        "'More','more','expand',{2})",
                        attached.source, attached.node, attached.layer));
    // The numbered placeholders let the action id, argument 1, be used in both statements: once to
    // show the action in the layer and once to mark it as attached afterwards.
    testing::write_sql(db, fmt::format("INSERT INTO layer_actions(layer_id,action_id,position) VALUES ({0},{1},3);"
                                       "INSERT INTO attached_navigation_actions(action_id,interaction_node_id,node_id) "
                                       "VALUES ({1},{2},{3})",
                                       attached.layer, navigate, attached.source, attached.node));
    // Both changes, but the root action is still a draft.
    const auto drafted = s_.publish(7, 72);
    resolve(drafted);
    present(drafted);
    // The root action is found through the completion's own row and turned back into a draft. The
    // tests expect this to hide the completion from the attached route but not from the resolved
    // one.
    testing::write_sql(db, fmt::format("UPDATE actions SET state='draft' WHERE id=(SELECT root_action_id FROM "
                                       "completions WHERE interaction_node_id={})",
                                       drafted.source));
    // Both changes in an imported conversation.
    const auto imported = s_.publish(std::nullopt, 95);
    // Both changes are made before the import and would otherwise list the completion on both
    // routes, so its absence from them is owed to the import.
    resolve(imported);
    present(imported);
    s_.import_thread(std::nullopt, 95);
    // The control case: published like the others and then left alone.
    const auto unchanged = s_.publish(7, 73);
    // A completion is identified by its source interaction node, so that id is the only part of a
    // publication worth keeping.
    resolved_ = resolved.source;
    presented_ = presented.source;
    attached_ = attached.source;
    drafted_ = drafted.source;
    imported_ = imported.source;
    unchanged_ = unchanged.source;
  }

  // Fetches the list and sorts it, so callers do not depend on the order the route answers in. A
  // failure is recorded with ADD_FAILURE and an empty list returned, because the fatal assertions
  // of gtest work only in functions that return void.
  std::vector<std::int64_t> roots(std::string_view route, const std::vector<std::int64_t>& ids) const {
    const auto answer = s_.call("POST", route, body(ids));
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << (answer ? answer->body : "no answer");
      return {};
    }
    auto out = nlohmann::json::parse(answer->body).get<std::vector<std::int64_t>>();
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::ProjectionScene s_{};
  std::int64_t resolved_ = 0, presented_ = 0, attached_ = 0, drafted_ = 0, imported_ = 0, unchanged_ = 0;
};

TEST_F(CompletionRoots, EachCompletionIsListedByTheRoutesOfItsChanges) {
  // The two flags say whether the resolved and the attached route should list the completion.
  struct Case {
    std::string name;
    std::int64_t completion;
    bool resolved;
    bool attached;
  };
  // The content node row relies on the id after the interaction belonging to one of its content
  // nodes. That id and 9999 get an empty list with status 200, so these routes pass over ids that
  // are no completion rather than refuse the request.
  const std::vector<Case> cases{
      {"a resolved invoke", resolved_, true, false},           {"a replaced presentation", presented_, false, true},
      {"an attached navigate action", attached_, false, true}, {"a draft root action", drafted_, true, false},
      {"an imported thread", imported_, false, false},         {"no change", unchanged_, false, false},
      {"a content node", resolved_ + 1, false, false},         {"no node at all", 9999, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [route, listed] : {std::pair{resolved_route, c.resolved}, std::pair{attached_route, c.attached}}) {
      const auto answer = s_.call("POST", route, body({c.completion}));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, listed ? fmt::format("[{}]", c.completion) : "[]") << route;
    }
  }
  // Together, with repeats: each qualifying id once.
  const std::vector<std::int64_t> all{resolved_,  presented_, attached_, drafted_, imported_,
                                      unchanged_, resolved_,  attached_, 9999};
  // The expected ids must be ascending because `roots` sorts. They are, since ids grow with
  // insertion and SetUp publishes in this order. The repeated `resolved_` and `attached_` in the
  // request must not show up twice.
  EXPECT_EQ(roots(resolved_route, all), (std::vector<std::int64_t>{resolved_, drafted_}));
  EXPECT_EQ(roots(attached_route, all), (std::vector<std::int64_t>{presented_, attached_}));
}

TEST_F(CompletionRoots, TheListIsBoundedAndReadBeforeTheToken) {
  // The parentheses matter: they make 500 copies of one id, where braces would make a list of two
  // numbers.
  const std::vector<std::int64_t> five_hundred(500, resolved_);
  std::vector<std::int64_t> too_many(five_hundred);
  // Now 501 entries with just two distinct ids. The refusal shows that the bound counts entries
  // and is applied before repeats are merged.
  too_many.push_back(attached_);
  const std::string refused =
      finding("too_many_completions", "completionIds", "At most 500 completion IDs are allowed.");
  // An empty `attached_answer` means that both routes give the same text, so a truly empty body
  // cannot be expected from the attached route with this table.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string resolved_answer;
    std::string attached_answer;
  };
  // Text that is not complete JSON gives 400, while valid JSON of the wrong shape gives 422. The
  // columns count the literal bodies: `{"completionIds":[` is 18 characters, so the 0 sits at 19.
  // The error for the empty positional form names the same struct on both routes, so giving the
  // attached route its own request type would change that row.
  const std::vector<Case> cases{
      {"an empty list", R"({"completionIds":[]})", 200, "[]", "[]"},
      {"500 ids, all one", body(five_hundred), 200, fmt::format("[{}]", resolved_), "[]"},
      {"501 ids", body(too_many), 422, refused, refused},
      {"the positional form", fmt::format("[[{}]]", resolved_), 200, fmt::format("[{}]", resolved_), "[]"},
      {"an empty positional form", "[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
       "ResolvedInvokeRootsRequest with 1 element at line 1 column 2",
       ""},
      {"an id of 0", R"({"completionIds":[0]})", 422,
       "Failed to deserialize the JSON body into the target type: completionIds[0]: NodeId must be a positive "
       "integer at line 1 column 19",
       ""},
      {"no list", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `completionIds` at line 1 column 2",
       ""},
      {"a null list", R"({"completionIds":null})", 422,
       "Failed to deserialize the JSON body into the target type: completionIds: invalid type: null, expected a "
       "sequence at line 1 column 21",
       ""},
      {"an unknown member", R"({"completionIds":[],"thread":1})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `thread`, expected `completionIds` "
       "at line 1 column 28",
       ""},
      {"a repeated member", R"({"completionIds":[],"completionIds":[]})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `completionIds` at line 1 column "
       "35",
       ""},
      {"broken JSON", R"({"completionIds":[)", 400,
       "Failed to parse the request body as JSON: EOF while parsing a list at line 1 column 18", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [route, expected] :
         {std::pair{resolved_route, c.resolved_answer}, std::pair{attached_route, c.attached_answer}}) {
      const auto answer = s_.call("POST", route, c.body);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status) << route;
      // Falls back to the resolved answer when the attached one was left empty.
      EXPECT_EQ(answer->body, expected.empty() ? c.resolved_answer : expected) << route;
    }
  }
  for (const auto& caller : testing::ProjectionScene::refused_callers()) {
    for (const auto route : {resolved_route, attached_route}) {
      SCOPED_TRACE(caller.name + " " + std::string(route));
      const auto answer = s_.call("POST", route, body({resolved_}), caller);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 401);
      EXPECT_EQ(answer->body, testing::unauthorized());
      // An unreadable body is refused before the token is looked at.
      const auto unreadable = s_.call("POST", route, R"({"completionIds":[-1]})", caller);
      ASSERT_TRUE(unreadable);
      // A 422 here, with a caller who would otherwise get 401, proves the order. Only the status
      // is checked, as the table above already covers the texts of such errors.
      EXPECT_EQ(unreadable->status, 422);
    }
  }
}

}  // namespace routes_projections_completion_roots_test
}  // namespace vostrek::graph_server

// The canonical occurrence reads from outside, over completions written
// with SQL: which context nodes and Input actions each source and
// destination may point at (other threads and projects, draft and
// unreachable layers, an imported thread), the consumer state of an Input,
// and every refused caller and body.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/store_file.h"
#include "routes/projections/projection_scene.h"

namespace vostrek::graph_server {
namespace routes_projections_canonical_occurrences_test {

using namespace std::chrono_literals;
using testing::finding;
using Published = vostrek::testing::PublishedCompletion;

constexpr std::string_view context_route = "/api/control/context-occurrences/canonical";
constexpr std::string_view input_route = "/api/control/input-action-occurrences/canonical";

// The context route gives this one message whether the layer is a draft, the node is foreign or
// the source does not exist, so the reply does not tell which condition failed. Seven rows of the
// context table depend on it.
constexpr std::string_view invalid_context =
    "Context must identify an accepted node occurrence in the exact visible accepted source completion.";

// One request and its expected reply. The name only labels a failure, while the answer is compared
// with the whole response body as text, so member order and spacing count.
struct Case {
  std::string name;
  std::string body;
  int status;
  std::string answer;
};

// The member order is part of the contract with the table below, because expected error columns
// are counted over this text. With one-digit ids, a source of 0 ends at column 39: 11 characters
// up to the node id, 27 for the next key with its comma and colon, then the 0.
std::string context(std::int64_t node, std::int64_t source, std::int64_t layer) {
  return fmt::format(R"({{"nodeId":{},"sourceInteractionNodeId":{},"sourceLayerId":{}}})", node, source, layer);
}

// Both nodes of a publication carry the same texts, so the id is what shows that the route picked
// the right one.
std::string summary(std::int64_t node) {
  return fmt::format(R"({{"id":{},"kind":"concept","icon":"box","title":"T","detail":"D","state":"accepted"}})", node);
}

// An input occurrence request; `extra` is spliced in front of the members.
std::string input(std::optional<std::int64_t> project, std::int64_t thread, std::int64_t interaction,
                  std::int64_t layer, std::int64_t action, std::string_view extra = {}) {
  // Since `extra` lands directly before the first member, it must bring its own trailing comma, as
  // in `"requireEditable":true,`. An empty `extra` leaves both switches out of the body. A missing
  // project is written as JSON null, which is how a standalone thread is addressed.
  return fmt::format(R"({{{}"destinationProjectId":{},"destinationThreadId":{},"occurrence":{{)"
                     R"("presentingInteractionNodeId":{},"presentingLayerId":{},"actionId":{}}}}})",
                     extra, project ? std::to_string(*project) : "null", thread, interaction, layer, action);
}

// The stored "Pick" question, as the routes answer its action: in its
// record's order, or with sorted members inside an assembled answer.
std::string pick_action(const Published& p, bool sorted = false) {
  // The two forms hold the same values and differ only in member order, which matters because
  // bodies are compared as text. The bare action starts with `id`; the one nested under `action`
  // beside the consumer state is alphabetical and starts with `clientKey`. A new member has to be
  // added to both, at its proper place in each.
  if (sorted) {
    return fmt::format(
        R"({{"clientKey":"pick","control":"single_select","description":null,"icon":null,"id":{},)"
        R"("interactionText":null,"kind":"input","label":"Pick","options":[{{"key":"a","label":"A"}},)"
        R"({{"key":"b","label":"B"}}],"prompt":"Pick one","relation":null,"sourceLayerClientKey":"answer",)"
        R"("sourceLayerId":{},"sourceNodeId":{},"state":"accepted","targetLayerId":null,"variant":"pill"}})",
        p.pick, p.layer, p.node);
  }
  return fmt::format(
      R"({{"id":{},"clientKey":"pick","sourceNodeId":{},"sourceLayerId":{},"sourceLayerClientKey":"answer",)"
      R"("kind":"input","relation":null,"label":"Pick","variant":"pill","icon":null,"description":null,)"
      R"("targetLayerId":null,"interactionText":null,"control":"single_select","prompt":"Pick one",)"
      R"("options":[{{"key":"a","label":"A"}},{{"key":"b","label":"B"}}],"state":"accepted"}})",
      p.pick, p.node, p.layer);
}

// Builds five publications that differ in project, thread or import, then bends the layers of the
// first one with SQL. The tests compare rows against `here_` and borrow ids from the others to
// form mismatched requests. Everything is made anew for each test, so the live answer written by
// the consumer state test does not reach the others.
class CanonicalOccurrences : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so a server that failed to start
  // shows its stderr once rather than a row of failed calls.
  void SetUp() override {
    ASSERT_NE(s_.at.server.port, 0) << s_.at.server.process->read_stderr_to_end(1s);
    // The arguments are project and thread. `sibling_` shares project 7 but not the thread,
    // `elsewhere_` shares neither, and a null project makes a standalone thread.
    here_ = s_.publish(7, 70);
    sibling_ = s_.publish(7, 71);
    elsewhere_ = s_.publish(8, 80);
    standalone_ = s_.publish(std::nullopt, 90);
    imported_ = s_.publish(std::nullopt, 95);
    // The import is applied to a thread that already holds a completion, and the context test
    // expects that completion to stay readable.
    s_.import_thread(std::nullopt, 95);
    const std::string db = s_.database();
    // A draft layer of the same interaction, and an accepted one that its
    // completion never reached, both showing its first node.
    draft_layer_ = testing::insert_row(
        db, fmt::format("INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) VALUES "
                        "(7,70,'draft',{},'sketch')",
                        here_.source));
    // State and owner match the real answer layer here, so only the missing path from the
    // completion can explain a refusal.
    unreached_layer_ = testing::insert_row(
        db, fmt::format("INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) VALUES "
                        "(7,70,'accepted',{},'aside')",
                        here_.source));
    // The ids are consumed strictly in the order of the placeholders, two per inserted row. The
    // draft layer receives the node and the Pick action as well, so its refusals come from the
    // layer and not from missing content. Likewise the foreign node really is in the answer layer,
    // which leaves its project as the reason to refuse it.
    testing::write_sql(db, fmt::format("INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({},{},0),({},{},0);"
                                       "INSERT INTO layer_actions(layer_id,action_id,position) VALUES ({},{},0);"
                                       // A node of another project shown in the answer layer.
                                       "INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({},{},2);",
                                       draft_layer_, here_.node, unreached_layer_, here_.node, draft_layer_, here_.pick,
                                       here_.layer, elsewhere_.node));
  }

  // A missing answer ends the whole table, since reading an empty optional would be undefined. A
  // wrong status or body is only recorded, and the following rows still run.
  void check(std::string_view route, const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto answer = s_.call("POST", route, c.body);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.answer);
    }
  }

  testing::ProjectionScene s_{};
  Published here_, sibling_, elsewhere_, standalone_, imported_;
  // Both ids stay 0 until SetUp has inserted the rows.
  std::int64_t draft_layer_ = 0;
  std::int64_t unreached_layer_ = 0;
};

// Node, source interaction and layer have to agree with each other; each refused row breaks one
// link and keeps the rest valid where it can.
TEST_F(CanonicalOccurrences, AContextNodeIsCanonicalOnlyWhereItsSourceCompletionShowedIt) {
  const auto& p = here_;
  const std::string refused = finding("invalid_context_occurrence", "target", invalid_context);
  // The parse errors quote columns that hold only while the ids have one digit. For the unknown
  // member, 57 characters precede the comma and `,"note"` adds 7, giving column 64; the short
  // array `[n,s]` is 5 characters long. Creating more nodes or layers in SetUp before `here_`
  // could push the ids to two digits and shift these numbers.
  check(context_route,
        {
            {"a node of the answer layer", context(p.node, p.source, p.layer), 200, summary(p.node)},
            {"its other node", context(p.other_node, p.source, p.layer), 200, summary(p.other_node)},
            {"the positional form", fmt::format("[{},{},{}]", p.node, p.source, p.layer), 200, summary(p.node)},
            {"an unknown member is refused",
             fmt::format(R"({{"nodeId":{},"sourceInteractionNodeId":{},"sourceLayerId":{},"note":1}})", p.node,
                         p.source, p.layer),
             422,
             "Failed to deserialize the JSON body into the target type: unknown field `note`, expected one of "
             "`nodeId`, `sourceInteractionNodeId`, `sourceLayerId` at line 1 column 64"},
            {"a completion of a standalone thread", context(standalone_.node, standalone_.source, standalone_.layer),
             200, summary(standalone_.node)},
            {"a completion of an imported thread", context(imported_.node, imported_.source, imported_.layer), 200,
             summary(imported_.node)},
            {"a draft layer of the interaction", context(p.node, p.source, draft_layer_), 422, refused},
            {"a layer its completion never reached", context(p.node, p.source, unreached_layer_), 422, refused},
            {"a node of another project in the layer", context(elsewhere_.node, p.source, p.layer), 422, refused},
            {"a node the layer does not show", context(sibling_.node, p.source, p.layer), 422, refused},
            {"another interaction's layer", context(sibling_.node, p.source, sibling_.layer), 422, refused},
            {"a source that is a content node", context(p.node, p.node, p.layer), 422, refused},
            {"a source that does not exist", context(p.node, 9999, p.layer), 422, refused},
            {"an id of 0", context(p.node, 0, p.layer), 422,
             "Failed to deserialize the JSON body into the target type: sourceInteractionNodeId: NodeId must be a "
             "positive integer at line 1 column 39"},
            {"a short positional form", fmt::format("[{},{}]", p.node, p.source), 422,
             "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
             "CanonicalContextOccurrenceRequest with 3 elements at line 1 column 5"},
        });
}

// Visibility is decided by project when there is one: thread 99 of project 7 may use the action
// although nothing was published there. Without a project the thread itself must match, so 90 is
// accepted and 91 refused. Naming thread 70 with a null project is refused too, because the thread
// number alone does not prove the scope.
TEST_F(CanonicalOccurrences, AnInputIsCanonicalOnlyForDestinationsThatMaySeeIt) {
  const auto& p = here_;
  const std::string not_visible = finding("input_occurrence_not_visible", "attachments[0]",
                                          "Remove an occurrence unavailable to this destination graph scope.");
  // A content node and an id that does not exist get the same finding, so the caller cannot tell
  // the two apart.
  const std::string not_accepted =
      finding("input_occurrence_not_accepted", "attachments[0].presentingInteractionNodeId",
              "Reopen an action from accepted history.");
  // This finding covers the layer as well as the action: the draft layer does contain the Pick
  // action and is still answered this way.
  const std::string not_in_layer =
      finding("input_action_not_in_occurrence", "attachments[0].actionId",
              "Reopen and commit the input action from the exact accepted presenting layer.");
  // In the positional form the two switches come first and cannot be left out, unlike in the
  // object form. Without them the 7 falls into the first boolean's place, which gives the type
  // error at column 2. The zero thread ends at column 49, counted with the one-digit project 7.
  check(input_route,
        {
            {"its own thread", input(7, 70, p.source, p.layer, p.pick), 200, pick_action(p)},
            {"another thread of its project", input(7, 99, p.source, p.layer, p.pick), 200, pick_action(p)},
            {"its thread without the project", input(std::nullopt, 70, p.source, p.layer, p.pick), 422, not_visible},
            {"another project", input(8, 80, p.source, p.layer, p.pick), 422, not_visible},
            {"a standalone thread", input(std::nullopt, 90, standalone_.source, standalone_.layer, standalone_.pick),
             200, pick_action(standalone_)},
            {"another standalone thread",
             input(std::nullopt, 91, standalone_.source, standalone_.layer, standalone_.pick), 422, not_visible},
            {"a presenting node that is no interaction", input(7, 70, p.node, p.layer, p.pick), 422, not_accepted},
            {"an unknown presenting interaction", input(7, 70, 9999, p.layer, p.pick), 422, not_accepted},
            {"an action of another layer", input(7, 70, p.source, p.layer, sibling_.pick), 422, not_in_layer},
            {"a draft layer of the interaction", input(7, 70, p.source, draft_layer_, p.pick), 422, not_in_layer},
            {"a destination thread of 0", input(7, 0, p.source, p.layer, p.pick), 422,
             "Failed to deserialize the JSON body into the target type: destinationThreadId: ThreadId must be a "
             "positive integer at line 1 column 49"},
            {"the positional form", fmt::format(R"([false,false,7,70,[{},{},{}]])", p.source, p.layer, p.pick), 200,
             pick_action(p)},
            {"a positional form without the switches", fmt::format(R"([7,70,[{},{},{}]])", p.source, p.layer, p.pick),
             422,
             "Failed to deserialize the JSON body into the target type: [0]: invalid type: integer `7`, expected a "
             "boolean at line 1 column 2"},
        });
}

TEST_F(CanonicalOccurrences, TheConsumerStateFollowsAnswersAndBoundInvokes) {
  const auto& p = here_;
  const std::string db = s_.database();
  // The multi-select has a live answer; the single-select is bound to a
  // reusable invoke of its node, which makes it editable but no longer the
  // composer's.
  testing::write_sql(db, fmt::format("INSERT INTO live_answers(sequence,completion_id,attempt_id,authority_epoch,"
                                     "current_revision,presenting_layer_id,action_id,operation_key,request_json,"
                                     "receipt_json) VALUES (1,{},1,1,0,{},{},'answer-1','{{}}','{{}}')",
                                     p.source, p.layer, p.tags));
  const auto exhausted = finding("input_consumers_exhausted", "value",
                                 "This Input already has a delivered answer or belongs only to frozen calls. Its "
                                 "accepted value remains in history.");
  const auto tags = input(7, 70, p.source, p.layer, p.tags, R"("includeConsumerState":true,)");
  const auto open_state = input(7, 70, p.source, p.layer, p.pick, R"("includeConsumerState":true,)");
  // The answer is taken once by hand because the text of the tags action is not spelled out in
  // this test. Its tail is checked below and the complete body then serves as the expected answer
  // of the last row.
  const auto answered = s_.call("POST", input_route, tags);
  ASSERT_TRUE(answered);
  // The status has to be settled first, since an error body kept as the reference would make the
  // last row misleading.
  ASSERT_EQ(answered->status, 200) << answered->body;
  // The leading comma ties the two flags to the end of the object, after the action member.
  EXPECT_NE(answered->body.find(R"(,"composerEligible":false,"editable":false})"), std::string::npos) << answered->body;
  // Asking for an editable Input turns an answered one into a 422, but asking for its state at the
  // same time reports `editable` as false with status 200. The state switch wins over the refusal,
  // and the body must be identical to the one without `requireEditable`.
  check(input_route,
        {
            {"an open Input with its state", open_state, 200,
             fmt::format(R"({{"action":{},"composerEligible":true,"editable":true}})", pick_action(p, true))},
            {"an open Input that must be editable",
             input(7, 70, p.source, p.layer, p.pick, R"("requireEditable":true,)"), 200, pick_action(p)},
            {"an answered Input that must be editable",
             input(7, 70, p.source, p.layer, p.tags, R"("requireEditable":true,)"), 422, exhausted},
            {"the same with its state asked for",
             input(7, 70, p.source, p.layer, p.tags, R"("requireEditable":true,"includeConsumerState":true,)"), 200,
             answered->body},
        });
}

// Both bodies are ones that the other tests see answered with 200, so the 401 can only come from
// the caller.
TEST_F(CanonicalOccurrences, OnlyTrustedControlReads) {
  const auto& p = here_;
  for (const auto& caller : testing::ProjectionScene::refused_callers()) {
    for (const auto& [route, body] : {std::pair{context_route, context(p.node, p.source, p.layer)},
                                      std::pair{input_route, input(7, 70, p.source, p.layer, p.pick)}}) {
      // The route is a string_view and needs the explicit conversion, as std::string has no plus
      // operator for it.
      SCOPED_TRACE(caller.name + " " + std::string(route));
      const auto answer = s_.call("POST", route, body, caller);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 401);
      EXPECT_EQ(answer->body, testing::unauthorized());
    }
  }
}

}  // namespace routes_projections_canonical_occurrences_test
}  // namespace vostrek::graph_server

// Loading a stage and the first phase of a finalisation: interaction nodes.
#include <gtest/gtest.h>

#include "import/finalize_fixture.h"

namespace vostrek::graph::import {
namespace import_finalize_start_test {

using graph::testing::outcome;
using testing::content;
using testing::shown;
using testing::turn;
using testing::view;

// The suite adds no state of its own; staging, finalising and the SQL helpers come from the shared
// fixture. Unless a test stages other values, the rows written belong to project 7 and thread 3,
// which the expected strings below spell out.
class FinalizeStart : public testing::FinalizeFixture {};

// Calls load_finalize_state on an open write transaction instead of going through finalize, so the
// loading step is checked on its own.
TEST_F(FinalizeStart, ReadsTheStageRowAndCountsTheTurns) {
  ImportedAction standalone = testing::action("standalone-1", "n1");
  stage({turn("t0", "i0"), turn("t1", "i1")}, testing::project, "[" + json::write_text(standalone) + "]");
  // One object and one bare number show that the elements are kept as raw JSON values: a decoder
  // expecting a fixed shape would refuse the 3.
  sql("UPDATE graph_imports SET inert_invocations_json='[{\"kind\":\"invoke\"},3]'");
  auto transaction = store->begin_write_sync();
  ASSERT_TRUE(transaction);
  auto state = load_finalize_state(*transaction, testing::import_id);
  ASSERT_TRUE(state) << outcome(state);
  EXPECT_EQ(state->stage.import_id, testing::import_id);
  EXPECT_EQ(state->stage.source_sha256, std::string(64, '0'));
  EXPECT_EQ(state->stage.project_id, ProjectId::unchecked(testing::project));
  EXPECT_EQ(state->stage.thread_id, ThreadId::unchecked(testing::thread));
  EXPECT_EQ(state->stage.created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(state->stage.inert_invocations, (std::vector<nlohmann::json>{{{"kind", "invoke"}}, 3}));
  EXPECT_EQ(state->stage.standalone_inputs, std::vector<ImportedAction>{standalone});
  // The two staged turns are counted; the standalone input does not add to the number.
  EXPECT_EQ(state->turn_count, 2);
}

// Each case spoils the stored row of a stage that is otherwise good. The case with project -1 and
// thread 0 breaks both ids and expects the project message, which fixes the order in which the two
// are validated.
TEST_F(FinalizeStart, RefusesAStageThatDoesNotRead) {
  const struct {
    std::string name;
    std::string damage;  // run with the table checks off
    // Compared as a prefix because the rest can be parser or storage text; "graph engine failed: "
    // alone accepts whatever the JSON parser says about '[1'.
    std::string expected_prefix;
  } cases[] = {
      {"project id 0", "UPDATE graph_imports SET project_id=0", "graph engine failed: invalid imported project ID"},
      {"project before thread", "UPDATE graph_imports SET project_id=-1, thread_id=0",
       "graph engine failed: invalid imported project ID"},
      {"thread id 0", "UPDATE graph_imports SET thread_id=0", "graph engine failed: invalid imported thread ID"},
      {"standalone inputs not an array", "UPDATE graph_imports SET standalone_inputs_json='{}'",
       "graph engine failed: invalid type: map, expected a sequence"},
      {"standalone input missing a member", "UPDATE graph_imports SET standalone_inputs_json='[{\"id\":\"x\"}]'",
       "graph engine failed: missing field"},
      {"inert invocations not JSON", "UPDATE graph_imports SET inert_invocations_json='[1'", "graph engine failed: "},
      {"no stage row", "DELETE FROM graph_imports", "graph storage failed: "},
  };
  for (const auto& c : cases) {
    // Each case leaves a damaged or deleted row behind, so the store is reset before the next
    // stage is written.
    reset();
    stage({turn("t0", "i0")});
    // The checks are lifted just for the damaging statement and restored before finalize runs, so
    // the load meets a row that the table itself would have rejected.
    sql("PRAGMA ignore_check_constraints=ON;" + c.damage + ";PRAGMA ignore_check_constraints=OFF;");
    auto state = finalize();
    ASSERT_FALSE(state) << c.name;
    // Starting at 0, substr shortens the length when the text is too short, so a brief message
    // fails the comparison instead of throwing.
    EXPECT_EQ(outcome(state).substr(0, c.expected_prefix.size()), c.expected_prefix)
        << c.name << ": " << outcome(state);
    EXPECT_EQ(count("nodes"), 0) << c.name;
  }
}

// Zero turns is a valid import, not an error: the state loads with an empty receipt list and the
// graph tables stay empty.
TEST_F(FinalizeStart, AnImportWithoutTurnsWritesNothing) {
  stage({});
  auto state = finalize();
  ASSERT_TRUE(state) << outcome(state);
  EXPECT_EQ(state->turn_count, 0);
  EXPECT_TRUE(state->receipts.empty());
  EXPECT_EQ(count("nodes"), 0);
  EXPECT_EQ(count("layers"), 0);
  EXPECT_EQ(count("edges"), 0);
}

// A turn's key is its own interaction id, or else the id in its view; with neither it gets no
// node. Content belongs to the first turn whose view presents it, and a context attachment decides
// ownership just for content that no view shows.
TEST_F(FinalizeStart, OneInteractionNodePerKeyedTurnOwningWhatItPresentsFirst) {
  // t0 presents n1; t1 has no key and no context; t2 is keyed by its view
  // alone and presents n1 again with n2; t3 attaches n3 (shown by t4 later)
  // and n4 (shown by nobody) as context.
  stage({
      turn("t0", "i0", view("i0", {shown("A", {content("n1")})})),
      turn("t1", std::nullopt),
      turn("t2", std::nullopt, view("i2", {shown("B", {content("n1"), content("n2")})})),
      turn("t3", "i3", std::nullopt, {content("n3"), content("n4")}),
      turn("t4", "i4", view("i4", {shown("C", {content("n3")})}), {content("n4")}),
  });
  auto state = finalize(1);
  ASSERT_TRUE(state) << outcome(state);

  // ifnull is needed because joining NULL with || would turn the whole row into NULL. Ordering by
  // id also shows that the nodes were inserted in turn order.
  EXPECT_EQ(rows("SELECT client_key||'|'||kind||'|'||icon||'|'||title||'|'||detail||'|'||state||'|'||"
                 "ifnull(owner_interaction_id,'none')||'|'||project_id||'|'||thread_id FROM nodes ORDER BY id"),
            (std::vector<std::string>{"i0|user-interaction|user|Ask t0|Ask t0|accepted|none|7|3",
                                      "i2|user-interaction|user|Ask t2|Ask t2|accepted|none|7|3",
                                      "i3|user-interaction|user|Ask t3|Ask t3|accepted|none|7|3",
                                      "i4|user-interaction|user|Ask t4|Ask t4|accepted|none|7|3"}));
  // Row ids are assigned by the database, so the expected maps look them up by client key instead
  // of assuming numbers.
  const auto row = [&](std::string_view key) { return std::stoll(id_of("nodes", key)); };
  EXPECT_EQ(state->node_ids,
            (std::map<std::string, RowId>{{"i0", row("i0")}, {"i2", row("i2")}, {"i3", row("i3")}, {"i4", row("i4")}}));
  // n1 stays with i0 although t2 presents it again. n3 goes to i4, whose view shows it, although
  // t3 attached it earlier. n4 is attached by t3 and t4 and shown by neither, so the first of
  // them, i3, owns it.
  EXPECT_EQ(state->owning_interaction,
            (std::map<std::string, RowId>{{"n1", row("i0")}, {"n2", row("i2")}, {"n3", row("i4")}, {"n4", row("i3")}}));
  // Positions are those of the staged turns, so t2 keeps 2 although t1 got no node. i3 is absent
  // because t3 has no accepted view.
  EXPECT_EQ(state->accepted_turn_positions, (std::map<std::string, std::int64_t>{{"i0", 0}, {"i2", 2}, {"i4", 4}}));
  ASSERT_EQ(state->receipts.size(), 5U);
  const std::optional<NodeId> none;
  // Each staged turn has a receipt, in turn order; the keyless t1 keeps its place with an empty
  // node id.
  const std::vector<std::pair<std::string, std::optional<NodeId>>> expected = {{"t0", NodeId::unchecked(row("i0"))},
                                                                               {"t1", none},
                                                                               {"t2", NodeId::unchecked(row("i2"))},
                                                                               {"t3", NodeId::unchecked(row("i3"))},
                                                                               {"t4", NodeId::unchecked(row("i4"))}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(state->receipts[i].source_turn_id, expected[i].first);
    EXPECT_EQ(state->receipts[i].graph_node_id, expected[i].second) << i;
    // At this point just the node id is filled in; the root layer, root action and output are
    // still unset.
    EXPECT_FALSE(state->receipts[i].root_layer_id || state->receipts[i].root_action_id || state->receipts[i].output);
  }
}

// In the first case t1 has no id of its own and falls back to its view's i0, which t0 already
// uses. In the last, the turn's own i0 takes precedence over the view's i9, so no node is made for
// i9 and the lookup of that id fails.
TEST_F(FinalizeStart, RefusesTurnsWhoseInteractionNodeCannotBeKeyed) {
  const struct {
    std::string name;
    std::vector<ImportedTurn> turns;
    std::string expected;
  } cases[] = {
      {"one key for two turns",
       {turn("t0", "i0"), turn("t1", std::nullopt, view("i0", {shown("A", {content("n")})}))},
       "graph engine failed: duplicate imported interaction node"},
      {"context turn without a key",
       {turn("t0", std::nullopt, std::nullopt, {content("n")})},
       "graph engine failed: imported context turn is missing its interaction node identity"},
      {"view of another interaction node",
       {turn("t0", "i0", view("i9", {shown("A", {content("n")})}))},
       "graph engine failed: imported portable id i9 was not materialized"},
  };
  for (const auto& c : cases) {
    reset();
    stage(c.turns);
    EXPECT_EQ(outcome(finalize(1)), c.expected) << c.name;
    // This holds for the duplicate key too, where t0 taken alone would be acceptable: one bad turn
    // discards the nodes of the whole import.
    EXPECT_EQ(count("nodes"), 0) << c.name;
  }
}

// Three rows are expected: the interaction node i0, the content node n1 and the layer A. UNION ALL
// is required, because a plain UNION would fold the three equal strings into one.
TEST_F(FinalizeStart, AStageWithoutProjectWritesNullProjectColumns) {
  stage({turn("t0", "i0", view("i0", {shown("A", {content("n1")})}))}, std::nullopt);
  auto state = finalize();
  ASSERT_TRUE(state) << outcome(state);
  EXPECT_EQ(rows("SELECT ifnull(project_id,'null')||'|'||thread_id FROM nodes UNION ALL SELECT "
                 "ifnull(project_id,'null')||'|'||thread_id FROM layers"),
            (std::vector<std::string>{"null|3", "null|3", "null|3"}));
}

}  // namespace import_finalize_start_test
}  // namespace vostrek::graph::import

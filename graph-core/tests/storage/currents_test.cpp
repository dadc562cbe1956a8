/*
 * Checks how stored completion rows become typed states, receipts and projections. The database
 * tests insert linked rows into `completion_states`, `current_revisions` and
 * `graph_projection_outbox`, then read them back through `currents`; the outbox sequence ties
 * these reads together, since it orders projection pages and appears in the receipt. Damaged rows
 * and hand-built values cover the conversions, where a value out of range must end as an error
 * that names the field.
 */
#include "graph/storage/sqlite/currents.h"

#include <gtest/gtest.h>

#include "fixtures/store_tables.h"

namespace vostrek::graph::storage {
namespace storage_currents_test {

using testing::failure_of;
using testing::issue_of;

class StoreCurrentsTest : public testing::StoreTablesTest {
 protected:
  // A completion with revision 0 and its outbox event.
  std::int64_t completion(bool projection_ui) {
    std::int64_t id = interaction(std::nullopt, 1);
    // The three rows must agree on the id and on revision 0. The outbox insert also takes the next
    // projection sequence, so the order in which tests call this helper decides the order of
    // projections.
    sql(
        fmt::format("INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision,temporal_projection_ui) "
                    "VALUES ({0},'active',0,{1});"
                    "INSERT INTO current_revisions(interaction_node_id,revision,transition,lifecycle) VALUES "
                    "({0},0,'initial','active');"
                    "INSERT INTO graph_projection_outbox(interaction_node_id,revision,event_kind) VALUES "
                    "({0},0,'initialized')",
                    id, projection_ui ? 1 : 0));
    return id;
  }
};

TEST_F(StoreCurrentsTest, SucceededStateAndReceiptCarryTheFinalLayer) {
  std::int64_t id = completion(true);
  std::int64_t final_layer = layer(std::nullopt, 1, "accepted", id, "L");
  // Moves the completion to revision 1 by hand: the revision row carries the operation key and
  // digests that the receipt is looked up by, and the state row must point at the same layer and
  // revision.
  sql(fmt::format(
      "INSERT INTO current_revisions(interaction_node_id,revision,transition,base_revision,"
      "current_layer_id,lifecycle,operation_key,request_digest,snapshot_digest) VALUES "
      "({0},1,'return',0,{1},'succeeded','op','sha256:r','sha256:s');"
      "INSERT INTO graph_projection_outbox(interaction_node_id,revision,event_kind) VALUES ({0},1,'returned');"
      "UPDATE completion_states SET lifecycle='succeeded',head_revision=1,current_layer_id={1},"
      "final_layer_id={1} WHERE interaction_node_id={0}",
      id, final_layer));
  auto state = currents::state(*db, NodeId::unchecked(id));
  ASSERT_TRUE(state) << failure_of(state);
  EXPECT_EQ(state->final_layer_id, LayerId::unchecked(final_layer));
  EXPECT_EQ(state->head_revision, 1u);
  EXPECT_TRUE(state->temporal_features.projection_ui);

  auto receipt = currents::receipt(*db, NodeId::unchecked(id), "op");
  ASSERT_TRUE(receipt && *receipt) << failure_of(receipt);
  EXPECT_EQ((*receipt)->final_layer_id, LayerId::unchecked(final_layer));
  // Sequence 1 went to the 'initialized' event written by `completion`, so the 'returned' event
  // gets 2.
  EXPECT_EQ((*receipt)->projection_sequence, 2u);
  // An unknown operation key is a successful read with an empty result, while a completion that
  // does not exist, as 999 below, is a failure.
  auto unknown = currents::receipt(*db, NodeId::unchecked(id), "never");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(failure_of(currents::state(*db, NodeId::unchecked(999))), "not found: completion 999");
}

TEST_F(StoreCurrentsTest, ProjectionsSkipCompletionsWithoutTheFlagAndKeepSequenceOrder) {
  std::int64_t a = completion(true);
  std::int64_t hidden = completion(false);
  std::int64_t b = completion(true);
  std::int64_t c = completion(true);
  // The four outbox rows have sequences 1 to 4 in creation order. With a limit of 2 the page holds
  // 1 and 3, so the hidden row at 2 does not use up a place in the page.
  auto page = currents::projections_after(*db, 0, 2);
  ASSERT_TRUE(page) << failure_of(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].completion_id.value(), a);
  EXPECT_EQ((*page)[1].completion_id.value(), b);
  // Revision 0 has no base revision, which must come out as no value and not as 0.
  EXPECT_EQ((*page)[0].previous_revision, std::nullopt);

  // Naming completions explicitly bypasses the flag, so `hidden` is returned here. The ids are
  // passed with `c` first, yet the result follows the sequence.
  auto chosen = currents::projections_after_for(*db, 0, {NodeId::unchecked(c), NodeId::unchecked(hidden)}, 10);
  ASSERT_TRUE(chosen) << failure_of(chosen);
  ASSERT_EQ(chosen->size(), 2u);
  EXPECT_EQ((*chosen)[0].completion_id.value(), hidden);
  EXPECT_EQ((*chosen)[1].completion_id.value(), c);

  // 4242 has no state row and is left out without an error. The result starts with `a` although it
  // was asked for last.
  auto states = currents::states_for(*db, {NodeId::unchecked(c), NodeId::unchecked(4242), NodeId::unchecked(a)});
  ASSERT_TRUE(states) << failure_of(states);
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].completion_id.value(), a);

  // 2^63 is one more than a signed 64-bit column can hold, so the cursor is refused as invalid
  // input instead of wrapping to a negative number.
  EXPECT_EQ(issue_of(currents::projections_after(*db, std::uint64_t{1} << 63, 1)),
            "invalid_revision projection cursor projection cursor is too large");
}

TEST_F(StoreCurrentsTest, DamagedStateRowsAreInternal) {
  // `set` is the assignment that breaks one column. 4294967296 is 2^32, one past the largest
  // 32-bit unsigned value, and 'Active' shows that lifecycle names are matched by exact case.
  struct Case {
    const char* set;
    const char* expected;
  } cases[] = {
      {"temporal_config_version=4294967296", "graph engine failed: database returned invalid temporal config version"},
      {"head_revision=-1", "graph engine failed: database returned invalid completion revision"},
      {"lifecycle='Active'", "graph engine failed: database returned unknown completion lifecycle \"Active\""},
      {"current_layer_id=0", "graph engine failed: database returned invalid layer ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // A fresh completion per case keeps the damage of one case from causing the error of the next.
    std::int64_t id = completion(true);
    damaged(fmt::format("UPDATE completion_states SET {} WHERE interaction_node_id={}", c.set, id));
    EXPECT_EQ(failure_of(currents::state(*db, NodeId::unchecked(id))), c.expected);
  }
  ProjectionRow row{.sequence = 1, .interaction_node_id = 1, .revision = 1, .base_revision = -1, .lifecycle = "active"};
  EXPECT_EQ(failure_of(currents::projection_from_row(row)),
            "graph engine failed: database returned invalid previous completion revision");
  // `base_revision` is still -1 here, so getting the sequence error shows that the sequence is
  // checked before the previous revision.
  row.sequence = -1;
  EXPECT_EQ(failure_of(currents::projection_from_row(row)),
            "graph engine failed: database returned invalid projection sequence");
}

TEST(CurrentConversionsTest, IntegerAndPublishedCurrentConversions) {
  EXPECT_EQ(issue_of(currents::as_i64(std::uint64_t{1} << 63, "revision")),
            "invalid_revision revision revision is too large");
  // 2^63 - 1 is the largest value that fits and must pass unchanged, one below the refused value
  // above.
  EXPECT_EQ(currents::as_i64((std::uint64_t{1} << 63) - 1, "revision").value(), INT64_MAX);
  EXPECT_EQ(failure_of(currents::as_u64(-1, "projection sequence")),
            "graph engine failed: database returned invalid projection sequence");
  // The first pair is valid; the bad second one still fails the whole list, so no partial result
  // is returned.
  EXPECT_EQ(failure_of(currents::published_currents({{1, 2}, {0, 2}})),
            "graph engine failed: database returned an invalid completion interaction");
  EXPECT_EQ(failure_of(currents::published_currents({{1, -2}})),
            "graph engine failed: database returned an invalid completion current layer");
  auto ok = currents::published_currents({{3, 4}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->front(), (PublishedCurrent{NodeId::unchecked(3), LayerId::unchecked(4)}));
}

}  // namespace storage_currents_test
}  // namespace vostrek::graph::storage
